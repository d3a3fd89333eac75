// The few conversions the store's host functions need between JavaScriptCore
// values and C++, and the texts of the binding layer: a value that is not of
// the expected type fails with
//   Error converting from js '<received>' into type '<expected>'[: <text>]
// where <received> names the JavaScript type ("undefined", "null", "bool",
// "int" for an integral number in the int32 range other than -0, "float",
// "string", "symbol", "big_int", "array", "function", "promise", "object").
//
// Strings cross as UTF-8 on the C++ side; JavaScript strings are UTF-16, and
// an unpaired surrogate becomes U+FFFD on the way out.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <optional>
#include <string>
#include <string_view>

namespace vpos::js {

// An owned JSStringRef.
class String {
 public:
  explicit String(std::string_view utf8);
  static String adopt(JSStringRef ref) { return String(ref); }
  String(String&& other) noexcept : ref_(other.ref_) { other.ref_ = nullptr; }
  String(const String&) = delete;
  String& operator=(const String&) = delete;
  ~String() {
    if (ref_) JSStringRelease(ref_);
  }
  JSStringRef get() const { return ref_; }

 private:
  explicit String(JSStringRef ref) : ref_(ref) {}
  JSStringRef ref_;
};

std::string to_utf8(JSStringRef s);

// A JavaScript string value of the UTF-8 text.
JSValueRef string_value(JSContextRef ctx, std::string_view utf8);

// The text of a JavaScript string value; nothing for any other type.
std::optional<std::string> string_of(JSContextRef ctx, JSValueRef value);

// ToString of any value; nothing when that throws.
std::optional<std::string> to_string(JSContextRef ctx, JSValueRef value);

JSValueRef property(JSContextRef ctx, JSObjectRef object, const char* name);
void set_global(JSContextRef ctx, const char* name, JSValueRef value);

std::string type_name(JSContextRef ctx, JSValueRef value);
bool is_promise(JSContextRef ctx, JSValueRef value);

std::string conversion_message(std::string_view received, std::string_view expected,
                               std::optional<std::string_view> text = std::nullopt);

// A new TypeError object with the message.
JSValueRef type_error(JSContextRef ctx, std::string_view message);

// A promise that is already fulfilled with, or rejected with, the value.
JSValueRef settled_promise(JSContextRef ctx, bool fulfilled, JSValueRef value);

}  // namespace vpos::js
