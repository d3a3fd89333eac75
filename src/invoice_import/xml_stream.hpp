// A pull reader of XML for the large parts of a workbook (sheets, shared
// strings, an ODS content.xml), read as they are inflated so that a reader
// can stop after the rows it needs and never holds a whole sheet.
//
// It reads UTF-8 XML 1.0 as spreadsheet programs write it: elements,
// attributes, character and the five predefined entity references, CDATA,
// comments and processing instructions (skipped). Names are resolved against
// the xmlns declarations in scope, so a writer's choice of prefix does not
// matter. A document type declaration is refused (no entity of a file's own
// is ever expanded), as is anything not well-formed that the reader meets:
// a mismatched end tag, an unknown entity, a "<" inside an attribute value,
// the input ending inside a tag or an open element.
//
// Views returned by the accessors stay valid until the next call of next().
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vpos {

class XmlStream {
 public:
  // Fills buf with up to size bytes; 0 at the end of the input.
  using Source = std::function<Result<size_t>(char* buf, size_t size)>;

  enum class Event { Start, End, Text, Done };

  explicit XmlStream(Source source);

  // The next event. An empty element gives Start and then End. Done comes
  // once, at the end of a complete document.
  Result<Event> next();

  // After Start or End: the element's namespace name and local name.
  std::string_view ns() const { return ns_; }
  std::string_view local() const { return local_; }
  // After Start: the value of an attribute by namespace name ("" for an
  // unprefixed attribute) and local name, entities decoded.
  std::optional<std::string_view> attr(std::string_view ns, std::string_view local) const;
  // After Text: the character data, entities decoded.
  std::string_view text() const { return text_; }
  // Open elements, counting the one just started (and, after End, no longer
  // counting the one just ended).
  size_t depth() const { return open_.size(); }

  // After Start: reads on to the element's own End.
  Result<void> skip_element();

 private:
  struct Attr {
    size_t prefix_len;  // within raw name
    std::string_view raw_name;
    std::string_view value;  // into the tag, or into values_ once decoded
    std::string_view local;
    size_t decoded;  // its index in values_, or npos when it needs no decoding
  };
  struct Binding {
    std::string prefix;
    std::string uri;
  };
  struct Open {
    size_t name_end;      // end of its qualified name in names_
    size_t bindings_end;  // bindings_ size after its own declarations
    size_t local_at;      // where the local name starts in the qualified name
    size_t ns;            // its namespace: a binding, kNoBinding or kXmlBinding
  };
  static constexpr size_t kNoBinding = static_cast<size_t>(-1);   // no namespace
  static constexpr size_t kXmlBinding = static_cast<size_t>(-2);  // the xml prefix's

  Result<bool> more();
  Result<void> need(size_t n);
  Result<size_t> find(std::string_view what, size_t from);
  Result<Event> start_tag();
  Result<Event> end_tag();
  void pop_element();
  Result<void> skip_until(std::string_view end);
  Result<void> decode(std::string_view raw, std::string& out) const;
  std::optional<size_t> binding_of(std::string_view prefix) const;
  std::string_view namespace_of(size_t binding) const;
  std::string_view held() const { return std::string_view(buf_.data() + pos_, end_ - pos_); }

  Source source_;
  // The input read so far and not yet dropped: bytes pos_ to end_ of buf_.
  // Names, attribute values and text that need no decoding are views into
  // it, so nothing is copied per element; a construct never moves within it
  // until the next call of next() reads more.
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool pending_end_ = false;  // an empty element's End is still to come
  bool root_seen_ = false;
  bool done_ = false;

  std::string names_;  // qualified names of the open elements, end to end
  std::vector<Open> open_;
  std::vector<Binding> bindings_;

  std::vector<Attr> attrs_;
  std::vector<std::string> values_;  // attribute values that needed decoding
  std::string ns_buf_;               // the namespace of an End whose declaration is gone
  std::string_view ns_;
  std::string_view local_;
  std::string text_buf_;  // text that needed decoding
  std::string_view text_;
};

}  // namespace vpos
