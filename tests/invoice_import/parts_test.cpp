// The reader's own parts: the XML pull reader and number texts.
#include <charconv>
#include <cmath>
#include <random>

#include "invoice_fixture.hpp"
#include "invoice_import/xml_stream.hpp"

namespace vpos::testing {
namespace {

// The events of a document as one line of text, read in chunks of the given
// size so that every construct also meets a chunk boundary.
Result<std::string> events(const std::string& xml, size_t chunk) {
  size_t at = 0;
  // The callback hands over at most chunk bytes however much the reader asks for. Since at never
  // passes xml.size(), the subtraction cannot wrap, and at the end it gives 0, which tells the
  // reader that the input is over.
  XmlStream x([&](char* buf, size_t size) -> Result<size_t> {
    size_t n = std::min({size, chunk, xml.size() - at});
    std::memcpy(buf, xml.data() + at, n);
    at += n;
    return n;
  });
  std::string out;
  for (;;) {
    // A failure of next() leaves the function here as its result, which is where
    // MalformedInputFails gets its messages.
    VPOS_TRY_ASSIGN(auto e, x.next());
    switch (e) {
      case XmlStream::Event::Start:
        out += "<{" + std::string(x.ns()) + "}" + std::string(x.local());
        // An attribute without a prefix belongs to no namespace, even where a default one is
        // declared, hence the empty string. The other is looked up by its namespace urn:b, not by
        // the prefix p that the document happens to use.
        if (auto a = x.attr("", "a")) out += " a=" + std::string(*a);
        if (auto b = x.attr("urn:b", "b")) out += " b=" + std::string(*b);
        out += ">";
        break;
      case XmlStream::Event::End: out += "</{" + std::string(x.ns()) + "}" + std::string(x.local()) + ">"; break;
      // Each text event gets its own brackets, so a run of text split at a chunk boundary would
      // show as "[..][..]" and fail the comparison.
      case XmlStream::Event::Text: out += "[" + std::string(x.text()) + "]"; break;
      case XmlStream::Event::Done: return out;
    }
  }
}

TEST(XmlStream, EventsWhateverTheChunking) {
  // The sample packs in what must be resolved: hex 41 is 65, "A", and decimal 66 is "B", so p:b
  // reads "AB"; the line break \r\n becomes \n. The declaration, the comment, the processing
  // instruction and the blanks outside the root must leave no event.
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<!-- a comment -->\n"
      "<r xmlns=\"urn:d\" xmlns:p=\"urn:b\" a='1 &amp; 2' p:b=\"&#x41;&#66;\">"
      "<p:x/>t&lt;&gt;&quot;&apos;\r\nu<![CDATA[<raw> & ]]><y xmlns=\"urn:e\"><?pi x?>z</y><w/>"
      "<p:v xmlns:p=\"urn:f\"/><q:u xmlns:q=\"urn:g\" ></q:u ><p:t/></r>\n";
  // An empty-element tag gives a start and an end. Namespace declarations last only as long as
  // their element: w is back in urn:d after y, and p:t is back in urn:b after p:v bound the prefix
  // to urn:f. Character data and the CDATA section beside it stay two events.
  const std::string expected =
      "<{urn:d}r a=1 & 2 b=AB><{urn:b}x></{urn:b}x>[t<>\"'\nu][<raw> & ]<{urn:e}y>[z]</{urn:e}y><{urn:d}w></{urn:d}w>"
      "<{urn:f}v></{urn:f}v><{urn:g}u></{urn:g}u><{urn:b}t></{urn:b}t></{urn:d}r>";
  // A chunk of 1 splits every construct longer than a byte, while 1 << 16 delivers the whole
  // document in one read.
  for (size_t chunk : {size_t(1), size_t(2), size_t(7), size_t(1 << 16)}) {
    auto got = events(xml, chunk);
    ASSERT_TRUE(got) << chunk << ": " << got.error().message;
    EXPECT_EQ(*got, expected) << chunk;
  }
}

TEST(XmlStream, MalformedInputFails) {
  // The document type case must fail at the declaration, before its entity could be used.
  // Character 0 and the surrogate D800 are not XML characters, so references to them are refused
  // although they are well formed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<a><b></a></b>", "the XML holds a mismatched end tag"},
      {"<a>", "the XML ends inside an element"},
      {"<a b=\"1", "the XML ends inside a tag"},
      {"<a b=1/>", "the XML holds an unquoted attribute value"},
      {"<a b=\"<\"/>", "the XML holds a \"<\" inside an attribute value"},
      {"<a>&nbsp;</a>", "the XML refers to an unknown entity"},
      {"<a>&#0;</a>", "the XML holds a bad character reference"},
      {"<a>&#xD800;</a>", "the XML holds a bad character reference"},
      {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", "the XML holds a document type declaration"},
      {"<q:a/>", "the XML uses an undeclared namespace prefix"},
      {"<a/><b/>", "the XML holds a second root element"},
      {"text<a/>", "the XML holds text outside its root element"},
      {"", "the XML holds no element"},
      {"<a><!-- open", "the XML ends inside a comment or declaration"},
  };
  for (const auto& [xml, expected] : cases) {
    // Chunks of 3 bytes make faults straddle reads as well.
    auto got = events(xml, 3);
    // The streamed part is evaluated only when the assertion fails, so *got is reached only when
    // there is a value.
    ASSERT_FALSE(got) << xml << " gave " << *got;
    EXPECT_EQ(got.error().message, expected) << xml;
  }
}

TEST(CellText, Numbers) {
  // The texts use the fewest digits that read back as the same double and never an exponent: 0.1 +
  // 0.2 needs 17 digits, and 1e-7 is written out. 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, so it is already ...992 before formatting. Negative zero loses its sign.
  const std::vector<std::pair<double, std::string>> cases = {
      {3, "3"},
      {12.5, "12.5"},
      {-7, "-7"},
      {-0.0, "0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"},
      {45292.75, "45292.75"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(number_text(value), text) << value;
}

// A stored decimal's text is number_text of the double it reads as, whether
// it is taken as written or formatted anew: decimals of every length and
// magnitude, near the 15- and 17-digit edges, with the forms that must be
// formatted (leading and trailing zeros, exponents, "-0", signs).
TEST(CellText, StoredDecimalsAsTheirNumbers) {
  // The slow, plain way to the answer: parse the whole text, then format. from_chars takes no
  // leading "+", stops "0x10" at the "x" and reports 1e400 as out of range. It does accept "inf"
  // and "nan", so isfinite has to turn those away.
  auto reference = [](const std::string& s) -> std::optional<std::string> {
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return number_text(v);
  };
  std::vector<std::string> cases = {"0",
                                    "-0",
                                    "00",
                                    "007",
                                    "-007",
                                    "0.0",
                                    "0.50",
                                    "-0.5",
                                    "12.5",
                                    "12.50",
                                    "3",
                                    "3.",
                                    ".5",
                                    "+3",
                                    "1e5",
                                    "1E-3",
                                    "-",
                                    "",
                                    "inf",
                                    "nan",
                                    "1.2.3",
                                    "12a",
                                    "0x10",
                                    "123456789012345",
                                    "1234567890123456",
                                    "12345678901234567",
                                    "0.1",
                                    "0.30000000000000004",
                                    "9007199254740993",
                                    "999999999999999",
                                    "0.000000000000000000001",
                                    "0.0000000000000000000001",
                                    "100000000000000000000",
                                    "1e400",
                                    "45292.75",
                                    "-123456789.125",
                                    "0.000000000000001",
                                    "99999999999999.9",
                                    "9999999999999.99",
                                    "0.999999999999999",
                                    "0.9999999999999999"};
  // Subnormal: fewer digits than written read back as the same double.
  cases.push_back("0." + std::string(318, '0') + "123456789012345");
  // Doubles this small are multiples of about 4.94e-324. This value, 4.567e-321, lies between the
  // 924th and 925th of them, so its text cannot simply be the digits as written.
  cases.push_back("-0." + std::string(320, '0') + "4567");
  // The seed is fixed and the generator's sequence is set by the C++ standard, so each run tests
  // the same decimals. Plain remainders keep it so; the library's distributions may differ between
  // implementations.
  std::mt19937_64 random(20241215);
  for (int n = 0; n < 20000; ++n) {
    const int digits = 1 + static_cast<int>(random() % 18);
    // The range is -4 to 19, so the point can fall before, inside or after the 1 to 18 digits.
    const int point = static_cast<int>(random() % 24) - 4;  // digits before the point, may be none or negative
    std::string d;
    for (int k = 0; k < digits; ++k) d += char('0' + random() % 10);
    std::string s = random() % 2 ? "-" : "";
    // With digits "45" and point -2 this gives "0.0045"; "123" with point 5 gives "12300", and
    // with point 1 "1.23". The digits may begin or end with 0, so forms such as "007" and "0.50"
    // come up here too.
    if (point <= 0) s += "0." + std::string(static_cast<size_t>(-point), '0') + d;
    else if (point >= digits) s += d + std::string(static_cast<size_t>(point - digits), '0');
    else s += d.substr(0, static_cast<size_t>(point)) + "." + d.substr(static_cast<size_t>(point));
    cases.push_back(s);
  }
  // Both sides are optional, so a text the reference cannot read must be refused by
  // decimal_number_text too. The reference relies on number_text, so a fault there shows only in
  // the Numbers test.
  for (const std::string& s : cases) EXPECT_EQ(decimal_number_text(s), reference(s)) << s;
}

}  // namespace
}  // namespace vpos::testing
