#include "invoice_import/xml_stream.hpp"

#include <charconv>
#include <utility>

#include "common/utf8.hpp"

namespace vpos {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool all_space(std::string_view s) {
  for (char c : s)
    if (!is_space(c)) return false;
  return true;
}

std::string_view prefix_of(std::string_view qname) {
  size_t colon = qname.find(':');
  return colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
}

std::string_view local_of(std::string_view qname) {
  size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

}  // namespace

XmlStream::XmlStream(Source source) : source_(std::move(source)) {}

// Reads one more chunk after what is held; false at the end of the input.
// Bytes before pos_ are dropped first, so offsets from pos_ stay valid.
Result<bool> XmlStream::more() {
  if (eof_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kChunk);
  auto n = source_(buf_.data() + old, kChunk);
  if (!n) {
    buf_.resize(old);
    return std::unexpected(n.error());
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return *n > 0;
}

// At least n bytes from pos_, or the input ends inside a construct.
Result<void> XmlStream::need(size_t n) {
  while (buf_.size() - pos_ < n) {
    VPOS_TRY_ASSIGN(auto m, more());
    if (!m) return fail("the XML ends inside a tag");
  }
  return {};
}

// Offset from pos_ of what, searched from offset from; npos when the input
// ends without it.
Result<size_t> XmlStream::find(std::string_view what, size_t from) {
  for (;;) {
    size_t at = std::string_view(buf_).substr(pos_).find(what, from);
    if (at != std::string_view::npos) return at;
    size_t held = buf_.size() - pos_;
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

std::optional<std::string_view> XmlStream::resolve(std::string_view prefix) const {
  if (prefix == "xml") return kXmlNamespace;
  for (size_t i = bindings_.size(); i-- > 0;)
    if (bindings_[i].prefix == prefix) return std::string_view(bindings_[i].uri);
  if (prefix.empty()) return std::string_view();
  return std::nullopt;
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
    if (semi == std::string_view::npos || semi - i > 12) return fail("the XML holds an unterminated entity reference");
    std::string_view name = raw.substr(i + 1, semi - i - 1);
    i = semi + 1;
    if (name == "lt") out.push_back('<');
    else if (name == "gt") out.push_back('>');
    else if (name == "amp") out.push_back('&');
    else if (name == "quot") out.push_back('"');
    else if (name == "apos") out.push_back('\'');
    else if (name.size() > 1 && name[0] == '#') {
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

std::optional<std::string_view> XmlStream::attr(std::string_view ns, std::string_view local) const {
  for (size_t i = 0; i < attrs_.size(); ++i) {
    const Attr& a = attrs_[i];
    if (a.local != local) continue;
    if (a.prefix_len == 0) {
      if (ns.empty()) return a.value;
      continue;
    }
    auto uri = resolve(a.raw_name.substr(0, a.prefix_len));
    if (uri && *uri == ns) return a.value;
  }
  return std::nullopt;
}

Result<XmlStream::Event> XmlStream::start_tag() {
  // The tag runs to the first ">" outside an attribute value.
  size_t i = 1;
  char quote = 0;
  for (;;) {
    if (pos_ + i >= buf_.size()) {
      VPOS_TRY(need(i + 1));
    }
    char c = buf_[pos_ + i];
    if (quote) {
      if (c == quote) quote = 0;
      else if (c == '<') return fail("the XML holds a \"<\" inside an attribute value");
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    } else if (c == '<') {
      return fail("the XML holds a \"<\" inside a tag");
    }
    ++i;
  }
  tag_.assign(buf_, pos_ + 1, i - 1);
  pos_ += i + 1;
  bool empty = !tag_.empty() && tag_.back() == '/';
  if (empty) tag_.pop_back();
  if (open_.empty() && root_seen_) return fail("the XML holds a second root element");
  root_seen_ = true;

  std::string_view t(tag_);
  size_t k = 0;
  while (k < t.size() && !is_space(t[k])) ++k;
  std::string_view qname = t.substr(0, k);
  if (qname.empty()) return fail("the XML holds a tag without a name");

  attrs_.clear();
  size_t used_values = 0;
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
    if (used_values == values_.size()) values_.emplace_back();
    std::string& value = values_[used_values++];
    VPOS_TRY(decode(t.substr(k, close - k), value));
    k = close + 1;
    if (name == "xmlns") bindings_.push_back({"", value});
    else if (name.starts_with("xmlns:")) bindings_.push_back({std::string(name.substr(6)), value});
    size_t colon = name.find(':');
    attrs_.push_back({colon == std::string_view::npos ? 0 : colon, name, {}, {},
                      colon == std::string_view::npos ? name : name.substr(colon + 1)});
  }
  // Values are stored apart so that views into them survive the vector of
  // attributes growing.
  for (size_t a = 0; a < attrs_.size(); ++a) attrs_[a].value = values_[a];

  auto uri = resolve(prefix_of(qname));
  if (!uri) {
    bindings_.resize(bindings_before);
    return fail("the XML uses an undeclared namespace prefix");
  }
  ns_buf_.assign(*uri);
  ns_ = ns_buf_;
  local_buf_.assign(local_of(qname));
  local_ = local_buf_;
  names_.append(qname);
  open_.push_back({names_.size(), bindings_.size()});
  pending_end_ = empty;
  return Event::Start;
}

Result<XmlStream::Event> XmlStream::end_tag() {
  VPOS_TRY_ASSIGN(auto close, find(">", 2));
  if (close == std::string_view::npos) return fail("the XML ends inside a tag");
  std::string_view name(buf_.data() + pos_ + 2, close - 2);
  while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
  if (open_.empty()) return fail("the XML holds an end tag without a start tag");
  size_t begin = open_.size() > 1 ? open_[open_.size() - 2].name_end : 0;
  if (std::string_view(names_).substr(begin) != name) return fail("the XML holds a mismatched end tag");
  auto uri = resolve(prefix_of(name));
  ns_buf_.assign(uri ? *uri : std::string_view());
  ns_ = ns_buf_;
  local_buf_.assign(local_of(name));
  local_ = local_buf_;
  pos_ += close + 1;
  names_.resize(begin);
  open_.pop_back();
  bindings_.resize(open_.empty() ? 0 : open_.back().bindings_end);
  return Event::End;
}

Result<XmlStream::Event> XmlStream::next() {
  if (pending_end_) {
    pending_end_ = false;
    size_t begin = open_.size() > 1 ? open_[open_.size() - 2].name_end : 0;
    names_.resize(begin);
    open_.pop_back();
    bindings_.resize(open_.empty() ? 0 : open_.back().bindings_end);
    return Event::End;
  }
  if (done_) return Event::Done;
  for (;;) {
    if (pos_ >= buf_.size()) {
      VPOS_TRY_ASSIGN(auto m, more());
      if (!m) {
        if (!open_.empty()) return fail("the XML ends inside an element");
        if (!root_seen_) return fail("the XML holds no element");
        done_ = true;
        return Event::Done;
      }
    }
    if (buf_[pos_] != '<') {
      VPOS_TRY_ASSIGN(auto lt, find("<", 0));
      size_t len = lt == std::string_view::npos ? buf_.size() - pos_ : lt;
      std::string_view raw(buf_.data() + pos_, len);
      if (open_.empty()) {
        if (!all_space(raw)) return fail("the XML holds text outside its root element");
        pos_ += len;
        continue;
      }
      VPOS_TRY(decode(raw, text_));
      pos_ += len;
      return Event::Text;
    }
    VPOS_TRY(need(2));
    char c = buf_[pos_ + 1];
    if (c == '?') {
      VPOS_TRY(skip_until("?>"));
      continue;
    }
    if (c == '/') return end_tag();
    if (c == '!') {
      VPOS_TRY(need(4));
      if (std::string_view(buf_).substr(pos_, 4) == "<!--") {
        VPOS_TRY(skip_until("-->"));
        continue;
      }
      VPOS_TRY(need(9));
      if (std::string_view(buf_).substr(pos_, 9) != "<![CDATA[")
        return fail("the XML holds a document type declaration");
      VPOS_TRY_ASSIGN(auto end, find("]]>", 9));
      if (end == std::string_view::npos) return fail("the XML ends inside a CDATA section");
      if (open_.empty()) return fail("the XML holds text outside its root element");
      text_.assign(buf_, pos_ + 9, end - 9);
      pos_ += end + 3;
      return Event::Text;
    }
    return start_tag();
  }
}

Result<void> XmlStream::skip_element() {
  const size_t target = open_.size() - 1;
  while (open_.size() > target) {
    VPOS_TRY_ASSIGN(auto e, next());
    if (e == Event::Done) return fail("the XML ends inside an element");
  }
  return {};
}

}  // namespace vpos
