// The reader's own parts: the XML pull reader and number texts.
#include <cmath>

#include "invoice_fixture.hpp"
#include "invoice_import/xml_stream.hpp"

namespace vpos::testing {
namespace {

// The events of a document as one line of text, read in chunks of the given
// size so that every construct also meets a chunk boundary.
Result<std::string> events(const std::string& xml, size_t chunk) {
  size_t at = 0;
  XmlStream x([&](char* buf, size_t size) -> Result<size_t> {
    size_t n = std::min({size, chunk, xml.size() - at});
    std::memcpy(buf, xml.data() + at, n);
    at += n;
    return n;
  });
  std::string out;
  for (;;) {
    VPOS_TRY_ASSIGN(auto e, x.next());
    switch (e) {
      case XmlStream::Event::Start:
        out += "<{" + std::string(x.ns()) + "}" + std::string(x.local());
        if (auto a = x.attr("", "a")) out += " a=" + std::string(*a);
        if (auto b = x.attr("urn:b", "b")) out += " b=" + std::string(*b);
        out += ">";
        break;
      case XmlStream::Event::End: out += "</" + std::string(x.local()) + ">"; break;
      case XmlStream::Event::Text: out += "[" + std::string(x.text()) + "]"; break;
      case XmlStream::Event::Done: return out;
    }
  }
}

TEST(XmlStream, EventsWhateverTheChunking) {
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<!-- a comment -->\n"
      "<r xmlns=\"urn:d\" xmlns:p=\"urn:b\" a='1 &amp; 2' p:b=\"&#x41;&#66;\">"
      "<p:x/>t&lt;&gt;&quot;&apos;\r\nu<![CDATA[<raw> & ]]><y xmlns=\"urn:e\"><?pi x?>z</y><w/></r>\n";
  const std::string expected =
      "<{urn:d}r a=1 & 2 b=AB><{urn:b}x></x>[t<>\"'\nu][<raw> & ]<{urn:e}y>[z]</y><{urn:d}w></w></r>";
  for (size_t chunk : {size_t(1), size_t(2), size_t(7), size_t(1 << 16)}) {
    auto got = events(xml, chunk);
    ASSERT_TRUE(got) << chunk << ": " << got.error().message;
    EXPECT_EQ(*got, expected) << chunk;
  }
}

TEST(XmlStream, MalformedInputFails) {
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
    auto got = events(xml, 3);
    ASSERT_FALSE(got) << xml << " gave " << *got;
    EXPECT_EQ(got.error().message, expected) << xml;
  }
}

TEST(CellText, Numbers) {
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

}  // namespace
}  // namespace vpos::testing
