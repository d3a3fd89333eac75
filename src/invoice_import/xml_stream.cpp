/*
 * Turns XML read in chunks from a source into a sequence of start, end and text events, one for
 * each call of next(), without building a tree. A window of unread bytes, pos_ to end_ in buf_,
 * slides forward as more() refills it, while three stacks (open elements, their names run together
 * in names_, and namespace bindings) grow in start_tag() and shrink in pop_element(). Names,
 * attribute values and undecoded text are views into that window, so a caller has to use or copy
 * them before calling next() again. Malformed input ends in an error, not in a guess.
 */
#include "invoice_import/xml_stream.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include "common/utf8.hpp"

namespace vpos {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What ends a run of a tag's characters outside its attribute values.
constexpr auto kTagSpecial = [] {
  // Indexed by byte value, so the lookup casts to unsigned char first; a plain char from a UTF-8
  // sequence could be negative.
  std::array<bool, 256> t{};
  for (unsigned char c : {'"', '\'', '<', '>'}) t[c] = true;
  return t;
}();

// Offset of what in s from offset from, npos when absent.
size_t find_in(std::string_view s, std::string_view what, size_t from) {
  while (from + what.size() <= s.size()) {
    // Only offsets where the whole of what still fits are scanned: with 10 bytes, a 3-byte what
    // and from 0, that is the 8 offsets 0 to 7. The loop condition keeps this count from wrapping
    // below zero.
    const void* hit = std::memchr(s.data() + from, what[0], s.size() - from - what.size() + 1);
    if (!hit) return std::string_view::npos;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    if (std::memcmp(s.data() + at + 1, what.data() + 1, what.size() - 1) == 0) return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

bool all_space(std::string_view s) {
  for (char c : s)
    if (!is_space(c)) return false;
  return true;
}

// Whether character data or an attribute value differs once decoded: an
// entity or character reference, or a line end to normalise.
bool needs_decoding(std::string_view raw) {
  for (char c : raw)
    if (c == '&' || c == '\r') return true;
  return false;
}

}  // namespace

XmlStream::XmlStream(Source source) : source_(std::move(source)) {}

// Reads one more chunk after what is held; false at the end of the input.
// Bytes before pos_ are dropped first, so offsets from pos_ stay valid.
Result<bool> XmlStream::more() {
  // Once the source has returned 0 bytes it is not called again.
  if (eof_) return false;
  if (pos_ > 0) {
    // This shifts the held bytes, so pointers and views into buf_ taken before a call of more(),
    // need() or find() must be made anew afterwards; only offsets from pos_ carry over.
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  // The buffer only grows, and only while a construct is longer than what
  // it holds; the bytes past end_ are left uncleared and never looked at.
  if (buf_.size() < end_ + kChunk) buf_.resize_and_overwrite(end_ + kChunk, [](char*, size_t n) { return n; });
  VPOS_TRY_ASSIGN(auto n, source_(buf_.data() + end_, kChunk));
  end_ += n;
  if (n == 0) eof_ = true;
  return n > 0;
}

// At least n bytes from pos_, or the input ends inside a construct.
Result<void> XmlStream::need(size_t n) {
  while (end_ - pos_ < n) {
    VPOS_TRY_ASSIGN(auto m, more());
    if (!m) return fail("the XML ends inside a tag");
  }
  return {};
}

// Offset from pos_ of what, searched from offset from; npos when the input
// ends without it.
Result<size_t> XmlStream::find(std::string_view what, size_t from) {
  for (;;) {
    size_t at = find_in(held(), what, from);
    if (at != std::string_view::npos) return at;
    size_t held = end_ - pos_;
    // A match may straddle two chunks, so the last what.size() - 1 bytes are searched again. With
    // 10 bytes held and "-->" wanted, the search resumes at 8, where a "--" may be waiting for its
    // ">".
    from = held >= what.size() ? held - what.size() + 1 : 0;
    VPOS_TRY_ASSIGN(auto m, more());
    if (!m) return std::string_view::npos;
  }
}

Result<void> XmlStream::skip_until(std::string_view end) {
  VPOS_TRY_ASSIGN(auto at, find(end, 0));
  if (at == std::string_view::npos) return fail("the XML ends inside a comment or declaration");
  pos_ += at + end.size();
  return {};
}

// The binding in scope for a prefix; nullopt when it is undeclared.
std::optional<size_t> XmlStream::binding_of(std::string_view prefix) const {
  if (prefix == "xml") return kXmlBinding;
  // Searched from the innermost declaration outwards, so a redeclared prefix hides the outer one.
  // Without any declaration, the empty prefix means no namespace, while any other prefix is an
  // error for an element.
  for (size_t i = bindings_.size(); i-- > 0;)
    if (bindings_[i].prefix == prefix) return i;
  if (prefix.empty()) return kNoBinding;
  return std::nullopt;
}

std::string_view XmlStream::namespace_of(size_t binding) const {
  if (binding == kNoBinding) return {};
  if (binding == kXmlBinding) return kXmlNamespace;
  return bindings_[binding].uri;
}

Result<void> XmlStream::decode(std::string_view raw, std::string& out) const {
  out.clear();
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (c == '\r') {  // line ends read as "\n", as XML prescribes
      out.push_back('\n');
      i += (i + 1 < raw.size() && raw[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (c != '&') {
      size_t stop = raw.find_first_of("&\r", i);
      if (stop == std::string_view::npos) stop = raw.size();
      out.append(raw.substr(i, stop - i));
      i = stop;
      continue;
    }
    size_t semi = raw.find(';', i);
    // At most 11 characters may stand between "&" and ";", enough for the longest plain reference,
    // such as "#x10FFFF" with 8. The limit keeps a stray "&" from pairing with a distant ";".
    if (semi == std::string_view::npos || semi - i > 12) return fail("the XML holds an unterminated entity reference");
    std::string_view name = raw.substr(i + 1, semi - i - 1);
    // Scanning goes on after the reference, so its result is not decoded again: "&amp;lt;" gives
    // "&lt;", and "&#13;" keeps its carriage return.
    i = semi + 1;
    if (name == "lt") out.push_back('<');
    else if (name == "gt") out.push_back('>');
    else if (name == "amp") out.push_back('&');
    else if (name == "quot") out.push_back('"');
    else if (name == "apos") out.push_back('\'');
    else if (name.size() > 1 && name[0] == '#') {
      // "&#x41;" leaves the digits "41" in base 16 and "&#65;" leaves "65" in base 10, both giving
      // "A". The check below also refuses leftover characters, zero, surrogates and values past
      // the Unicode range.
      bool hex = name[1] == 'x';
      std::string_view digits = name.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || cp == 0 || cp > 0x10FFFF ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        return fail("the XML holds a bad character reference");
      append_utf8(out, static_cast<char32_t>(cp));
    } else {
      return fail("the XML refers to an unknown entity");
    }
  }
  return {};
}

// Looks the prefix up in the bindings in scope now, so it is meant for the time between a Start
// event and the next call of next(). An attribute without a prefix is in no namespace, even under
// a default declaration, and matches only an empty ns; one with an undeclared prefix is passed
// over. The first match wins.
std::optional<std::string_view> XmlStream::attr(std::string_view ns, std::string_view local) const {
  for (size_t i = 0; i < attrs_.size(); ++i) {
    const Attr& a = attrs_[i];
    if (a.local != local) continue;
    if (a.prefix_len == 0) {
      if (ns.empty()) return a.value;
      continue;
    }
    auto binding = binding_of(a.raw_name.substr(0, a.prefix_len));
    if (binding && namespace_of(*binding) == ns) return a.value;
  }
  return std::nullopt;
}

Result<XmlStream::Event> XmlStream::start_tag() {
  // The tag runs to the first ">" outside an attribute value.
  size_t i = 1;
  char quote = 0;
  for (;;) {
    if (pos_ + i >= end_) {
      // i counts from pos_, so it still marks the same character after the buffer has shifted; p
      // and held are taken afresh on each pass for that reason.
      VPOS_TRY(need(i + 1));
    }
    const char* p = buf_.data() + pos_;
    const size_t held = end_ - pos_;
    if (quote) {
      while (i < held && p[i] != quote && p[i] != '<') ++i;
      if (i == held) continue;
      if (p[i] == '<') return fail("the XML holds a \"<\" inside an attribute value");
      quote = 0;
      ++i;
      continue;
    }
    while (i < held && !kTagSpecial[static_cast<unsigned char>(p[i])]) ++i;
    if (i == held) continue;
    if (p[i] == '>') break;
    if (p[i] == '<') return fail("the XML holds a \"<\" inside a tag");
    // Only a quote character can be left here. Until the same one comes again, a ">" is part of
    // the value, as in a="x>y".
    quote = p[i++];
  }
  // The tag stays where it is in the buffer until the next call.
  std::string_view t(buf_.data() + pos_ + 1, i - 1);
  pos_ += i + 1;
  // A slash at the end of a quoted value is not mistaken for this one, since the closing quote
  // then comes last.
  bool empty = !t.empty() && t.back() == '/';
  if (empty) t.remove_suffix(1);
  if (open_.empty() && root_seen_) return fail("the XML holds a second root element");
  root_seen_ = true;

  size_t k = 0;
  while (k < t.size() && !is_space(t[k])) ++k;
  std::string_view qname = t.substr(0, k);
  if (qname.empty()) return fail("the XML holds a tag without a name");

  attrs_.clear();
  size_t used_values = 0;
  // Tells below whether this tag declared any namespace, and is the size to go back to when its
  // prefix turns out to be undeclared.
  const size_t bindings_before = bindings_.size();
  while (k < t.size()) {
    while (k < t.size() && is_space(t[k])) ++k;
    if (k >= t.size()) break;
    size_t name_start = k;
    while (k < t.size() && !is_space(t[k]) && t[k] != '=') ++k;
    std::string_view name = t.substr(name_start, k - name_start);
    while (k < t.size() && is_space(t[k])) ++k;
    if (name.empty() || k >= t.size() || t[k] != '=') return fail("the XML holds an attribute without a value");
    ++k;
    while (k < t.size() && is_space(t[k])) ++k;
    if (k >= t.size() || (t[k] != '"' && t[k] != '\'')) return fail("the XML holds an unquoted attribute value");
    char q = t[k++];
    size_t close = t.find(q, k);
    if (close == std::string_view::npos) return fail("the XML holds an unterminated attribute value");
    std::string_view value = t.substr(k, close - k);
    size_t decoded = std::string_view::npos;
    if (needs_decoding(value)) {
      // The strings in values_ are reused from tag to tag; used_values counts those this tag has
      // taken.
      if (used_values == values_.size()) values_.emplace_back();
      decoded = used_values++;
      VPOS_TRY(decode(value, values_[decoded]));
      value = values_[decoded];
    }
    k = close + 1;
    // Declarations are copied, as they stay in scope for the element's whole content, long after
    // the tag's bytes have left the buffer.
    if (name == "xmlns") bindings_.push_back({"", std::string(value)});
    else if (name.starts_with("xmlns:")) bindings_.push_back({std::string(name.substr(6)), std::string(value)});
    size_t colon = name.find(':');
    // For "r:id" prefix_len is 1 and the local name "id"; attr() resolves the prefix only when
    // asked, so declarations later in the same tag count too.
    attrs_.push_back({colon == std::string_view::npos ? 0 : colon, name, value,
                      colon == std::string_view::npos ? name : name.substr(colon + 1), decoded});
  }
  // Decoded values are pointed at once all are made, so that views into
  // them survive values_ growing.
  for (Attr& a : attrs_)
    if (a.decoded != std::string_view::npos) a.value = values_[a.decoded];

  const size_t colon = qname.find(':');
  const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
  const size_t local_at = colon == std::string_view::npos ? 0 : colon + 1;
  size_t binding;
  // An element that declares nothing and has its parent's prefix has its
  // parent's namespace: the same bindings are in scope.
  const size_t parent_begin = open_.size() > 1 ? open_[open_.size() - 2].name_end : 0;
  // local_at includes the colon, so for "x:c" inside "x:row" the two bytes "x:" are compared, and
  // prefixes "x" and "xy" cannot be confused. Two names without a prefix compare as empty and
  // match.
  if (!open_.empty() && bindings_.size() == bindings_before &&
      std::string_view(names_).substr(parent_begin, open_.back().local_at) == qname.substr(0, local_at)) {
    binding = open_.back().ns;
  } else {
    auto b = binding_of(prefix);
    if (!b) {
      bindings_.resize(bindings_before);
      return fail("the XML uses an undeclared namespace prefix");
    }
    binding = *b;
  }
  // Taken only after the tag's declarations are all in bindings_, because growing that vector
  // could move the string this views.
  ns_ = namespace_of(binding);
  local_ = qname.substr(local_at);
  names_.append(qname);
  open_.push_back({names_.size(), bindings_.size(), local_at, binding});
  // A self-closing tag yields Start now and its End on the next call, so callers see the same pair
  // of events as for "<a></a>".
  pending_end_ = empty;
  return Event::Start;
}

Result<XmlStream::Event> XmlStream::end_tag() {
  size_t begin = open_.size() > 1 ? open_[open_.size() - 2].name_end : 0;
  const std::string_view open_name = std::string_view(names_).substr(begin);
  // Nearly always the tag is the open element's name and ">", already held.
  size_t close = open_name.size() + 2;
  // For "row" the ">" of "</row>" is at offset 5, the name's length plus 2. The size test has to
  // come before the byte accesses; whatever fails here, such as "</row >" or a tag cut by the
  // chunk's end, goes the slower way, which also tells the errors apart.
  if (open_.empty() || end_ - pos_ <= close || buf_[pos_ + close] != '>' ||
      std::memcmp(buf_.data() + pos_ + 2, open_name.data(), open_name.size()) != 0) {
    VPOS_TRY_ASSIGN(auto at, find(">", 2));
    if (at == std::string_view::npos) return fail("the XML ends inside a tag");
    std::string_view name(buf_.data() + pos_ + 2, at - 2);
    while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
    if (open_.empty()) return fail("the XML holds an end tag without a start tag");
    begin = open_.size() > 1 ? open_[open_.size() - 2].name_end : 0;
    if (std::string_view(names_).substr(begin) != name) return fail("the XML holds a mismatched end tag");
    close = at;
  }
  ns_ = namespace_of(open_.back().ns);
  // Views the tag in the buffer and not names_, which pop_element() is about to cut. The element
  // is off the stack by the time End is returned, which is why callers compare the depth with "<".
  local_ = std::string_view(buf_.data() + pos_ + 2 + open_.back().local_at, open_name.size() - open_.back().local_at);
  pos_ += close + 1;
  pop_element();
  return Event::End;
}

// Closes the innermost element, its namespace declarations going out of
// scope; ns_ keeps naming the element's namespace.
void XmlStream::pop_element() {
  size_t begin = open_.size() > 1 ? open_[open_.size() - 2].name_end : 0;
  names_.resize(begin);
  open_.pop_back();
  const size_t keep = open_.empty() ? 0 : open_.back().bindings_end;
  // If ns_ views the URI of a declaration about to be dropped, it is first copied to ns_buf_, or
  // it would dangle while the caller handles the End event.
  for (size_t i = keep; i < bindings_.size(); ++i)
    if (ns_.data() == bindings_[i].uri.data()) {
      ns_buf_.assign(ns_);
      ns_ = ns_buf_;
      break;
    }
  bindings_.resize(keep);
}

Result<XmlStream::Event> XmlStream::next() {
  // Comes before any reading, so local_ and ns_ still describe the self-closing element at its
  // End.
  if (pending_end_) {
    pending_end_ = false;
    pop_element();
    return Event::End;
  }
  if (done_) return Event::Done;
  for (;;) {
    if (pos_ >= end_) {
      VPOS_TRY_ASSIGN(auto m, more());
      if (!m) {
        if (!open_.empty()) return fail("the XML ends inside an element");
        if (!root_seen_) return fail("the XML holds no element");
        done_ = true;
        return Event::Done;
      }
    }
    if (buf_[pos_] != '<') {
      // Text cut off by the end of the input is still handed out; the call after it reports the
      // unclosed element. Comments and CDATA sections split text into several events, so callers
      // append the pieces.
      VPOS_TRY_ASSIGN(auto lt, find("<", 0));
      size_t len = lt == std::string_view::npos ? end_ - pos_ : lt;
      std::string_view raw(buf_.data() + pos_, len);
      if (open_.empty()) {
        if (!all_space(raw)) return fail("the XML holds text outside its root element");
        pos_ += len;
        continue;
      }
      if (needs_decoding(raw)) {
        VPOS_TRY(decode(raw, text_buf_));
        text_ = text_buf_;
      } else {
        text_ = raw;
      }
      pos_ += len;
      return Event::Text;
    }
    if (end_ - pos_ < 2) {
      VPOS_TRY(need(2));
    }
    char c = buf_[pos_ + 1];
    if (c == '?') {
      VPOS_TRY(skip_until("?>"));
      continue;
    }
    if (c == '/') return end_tag();
    if (c == '!') {
      VPOS_TRY(need(4));
      if (held().substr(0, 4) == "<!--") {
        VPOS_TRY(skip_until("-->"));
        continue;
      }
      // "<![CDATA[" is 9 characters. Anything else starting with "<!", a DOCTYPE above all, is
      // refused, so a document cannot define entities of its own and decode() needs only the five
      // built-in names.
      VPOS_TRY(need(9));
      if (held().substr(0, 9) != "<![CDATA[") return fail("the XML holds a document type declaration");
      VPOS_TRY_ASSIGN(auto end, find("]]>", 9));
      if (end == std::string_view::npos) return fail("the XML ends inside a CDATA section");
      if (open_.empty()) return fail("the XML holds text outside its root element");
      // References are not decoded in a CDATA section: "&amp;" stays five characters.
      text_ = std::string_view(buf_.data() + pos_ + 9, end - 9);
      pos_ += end + 3;
      return Event::Text;
    }
    return start_tag();
  }
}

Result<void> XmlStream::skip_element() {
  // Needs an open element, normally the one whose Start was just returned, as the subtraction
  // would wrap on an empty stack. The element's own End is consumed too, and a self-closing one
  // takes a single call of next(). Skipped content still goes through every check of the parser.
  const size_t target = open_.size() - 1;
  while (open_.size() > target) {
    VPOS_TRY_ASSIGN(auto e, next());
    if (e == Event::Done) return fail("the XML ends inside an element");
  }
  return {};
}

}  // namespace vpos
