#include "common/canonical_json.hpp"

#include <vector>

namespace vpos {

std::string canonical_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::strict); }

namespace {

// Builds the document like nlohmann's DOM parser does, and finds a repeated
// key in the object being built: every key seen so far in an open object is
// one of its members already, since its value is put in right after it. The
// first duplicate is remembered and the parse goes on past it, so that text
// which is no JSON at all is told apart from a JSON value with a key given
// twice. Strings and keys are moved out of the reader's buffer, which it
// clears before reading the next token.
class StrictSax : public nlohmann::json_sax<json> {
 public:
  StrictSax(std::size_t max_depth, std::size_t length) : max_depth_(max_depth), length_(length) {}
  json root;
  std::string error;
  std::string duplicate;  // the first key given twice, as the failure text

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t&) override {
    error = "Invalid JSON: binary value";
    return false;
  }
  bool start_object(std::size_t) override {
    if (!deeper()) return false;
    if (!put(json::object())) return false;
    stack_.push_back(last_);
    return true;
  }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!deeper()) return false;
    if (!put(json::array())) return false;
    stack_.push_back(last_);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // Our own words, not the reader's: its text names its exception classes
  // and echoes the input, and a peer may be shown it. The position counts
  // the characters read, the wrong one included (from 1).
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    error = position > length_ ? "Invalid JSON: the text ends before the value does"
                               : "Invalid JSON: unexpected character at byte " + std::to_string(position);
    return false;
  }

 private:
  bool deeper() {
    if (stack_.size() < max_depth_) return true;
    error = "Invalid JSON: nesting too deep";
    return false;
  }

  bool put(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      last_ = &root;
      return true;
    }
    json* parent = stack_.back();
    if (parent->is_object()) {
      // try_emplace leaves the key and the value alone when the key is
      // there already: the later value then replaces the earlier, as it
      // would in a reader that takes duplicates, so whatever is read into
      // it next goes into a value of its own kind.
      auto [it, added] = parent->get_ref<json::object_t&>().try_emplace(std::move(pending_key_), std::move(v));
      if (!added) {
        if (duplicate.empty()) duplicate = "Duplicate JSON key: " + pending_key_;
        it->second = std::move(v);
      }
      last_ = &it->second;
    } else {
      parent->push_back(std::move(v));
      last_ = &parent->back();
    }
    return true;
  }

  std::size_t max_depth_;
  std::size_t length_;
  std::vector<json*> stack_;
  std::string pending_key_;
  json* last_ = nullptr;
};

}  // namespace

Result<json> parse_json_strict(std::string_view text, std::size_t max_depth) {
  // The reader takes a NUL byte for the end of the input and would ignore
  // whatever follows it; valid JSON never holds a raw NUL.
  if (text.find('\0') != std::string_view::npos) return fail("Invalid JSON: NUL byte in the text");
  StrictSax sax(max_depth, text.size());
  bool ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true);
  if (!ok) return fail(sax.error.empty() ? "Invalid JSON" : sax.error);
  if (!sax.duplicate.empty()) return fail(sax.duplicate);
  return std::move(sax.root);
}

}  // namespace vpos
