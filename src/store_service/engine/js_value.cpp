/*
 * Carries text between UTF-8 in C++ and the UTF-16 strings of JavaScriptCore, and builds the
 * errors and promises handed to scripts. Text going in passes through utf16_of and a String, text
 * coming out through to_utf8. A script exception met on the way is not passed on: the caller gets
 * an empty optional, undefined, false or a fallback value. No state is kept between calls.
 */
#include "store_service/engine/js_value.hpp"

#include <cmath>
#include <vector>

#include "common/utf8.hpp"

namespace vpos::js {
namespace {

// Ill-formed bytes become U+FFFD, one for each byte that starts no sequence.
std::vector<JSChar> utf16_of(std::string_view s) {
  std::vector<JSChar> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto seq = utf8_sequence_at(s, i);
    char32_t cp = seq ? seq->code_point : 0xFFFD;
    i += seq ? seq->length : 1;
    // Code points past U+FFFF need a surrogate pair. U+1F600 less 0x10000 is 0xF600: its top bits
    // 0x3D give 0xD83D, its low ten bits 0x200 give 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(JSChar(0xD800 + (cp >> 10)));
      out.push_back(JSChar(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(JSChar(cp));
    }
  }
  return out;
}

}  // namespace

String::String(std::string_view utf8) {
  auto chars = utf16_of(utf8);
  // The length is passed along, so a NUL inside the text does not end the string.
  ref_ = JSStringCreateWithCharacters(chars.data(), chars.size());
}

std::string to_utf8(JSStringRef s) {
  const JSChar* p = JSStringGetCharactersPtr(s);
  size_t n = JSStringGetLength(s);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char32_t u = p[i];
    // A high surrogate is joined only with a low one right after it; the i + 1 < n test keeps a
    // high surrogate at the very end from reading past the string. It falls to the next branch, as
    // a lone low one does.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (p[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    append_utf8(out, u);
  }
  return out;
}

JSValueRef string_value(JSContextRef ctx, std::string_view utf8) {
  String s(utf8);
  return JSValueMakeString(ctx, s.get());
}

std::optional<std::string> string_of(JSContextRef ctx, JSValueRef value) {
  // The type is tested first because to_string would convert a number or object too, and for an
  // object could run script code.
  if (!JSValueIsString(ctx, value)) return std::nullopt;
  return to_string(ctx, value);
}

std::optional<std::string> to_string(JSContextRef ctx, JSValueRef value) {
  JSValueRef exception = nullptr;
  JSStringRef s = JSValueToStringCopy(ctx, value, &exception);
  if (!s) return std::nullopt;
  // The copy comes with a reference this function owns; adopting it releases it on return.
  String owned = String::adopt(s);
  return to_utf8(owned.get());
}

JSValueRef property(JSContextRef ctx, JSObjectRef object, const char* name) {
  String key(name);
  JSValueRef exception = nullptr;
  JSValueRef v = JSObjectGetProperty(ctx, object, key.get(), &exception);
  // A getter that throws reads the same as a missing property: undefined.
  return exception || !v ? JSValueMakeUndefined(ctx) : v;
}

void set_global(JSContextRef ctx, const char* name, JSValueRef value) {
  String key(name);
  JSObjectSetProperty(ctx, JSContextGetGlobalObject(ctx), key.get(), value, kJSPropertyAttributeNone, nullptr);
}

// Tests instanceof against whatever the global Promise is at the time of the call, so a plain
// object with a then method does not count.
bool is_promise(JSContextRef ctx, JSValueRef value) {
  if (!JSValueIsObject(ctx, value)) return false;
  JSValueRef ctor = property(ctx, JSContextGetGlobalObject(ctx), "Promise");
  if (!JSValueIsObject(ctx, ctor)) return false;
  JSValueRef exception = nullptr;
  return JSValueIsInstanceOfConstructor(ctx, value, JSValueToObject(ctx, ctor, nullptr), &exception) && !exception;
}

std::string type_name(JSContextRef ctx, JSValueRef value) {
  switch (JSValueGetType(ctx, value)) {
    case kJSTypeUndefined: return "undefined";
    case kJSTypeNull: return "null";
    case kJSTypeBoolean: return "bool";
    case kJSTypeNumber: {
      double d = JSValueToNumber(ctx, value, nullptr);
      // 3.0 is "int", while 2147483648, 0.5, NaN and -0 are "float". Since -0 == 0 holds, only the
      // sign bit tells them apart.
      bool integral = std::isfinite(d) && d == std::trunc(d) && d >= -2147483648.0 && d <= 2147483647.0 &&
                      !(d == 0 && std::signbit(d));
      return integral ? "int" : "float";
    }
    case kJSTypeString: return "string";
    case kJSTypeSymbol: return "symbol";
    case kJSTypeBigInt: return "big_int";
    case kJSTypeObject: {
      // Arrays, functions and promises are all objects to the engine, so the narrower kinds are
      // tried before "object".
      if (JSValueIsArray(ctx, value)) return "array";
      JSObjectRef object = JSValueToObject(ctx, value, nullptr);
      if (object && JSObjectIsFunction(ctx, object)) return "function";
      if (is_promise(ctx, value)) return "promise";
      return "object";
    }
  }
  return "object";
}

std::string conversion_message(std::string_view received, std::string_view expected,
                               std::optional<std::string_view> text) {
  std::string m = "Error converting from js '";
  m += received;
  m += "' into type '";
  m += expected;
  m += "'";
  if (text) {
    m += ": ";
    m += *text;
  }
  return m;
}

JSValueRef type_error(JSContextRef ctx, std::string_view message) {
  JSValueRef ctor = property(ctx, JSContextGetGlobalObject(ctx), "TypeError");
  JSValueRef arg = string_value(ctx, message);
  JSValueRef exception = nullptr;
  JSObjectRef error = JSValueIsObject(ctx, ctor)
                          ? JSObjectCallAsConstructor(ctx, JSValueToObject(ctx, ctor, nullptr), 1, &arg, &exception)
                          : nullptr;
  // If TypeError is no longer an object or its constructor throws, the message string itself is
  // returned, so the caller still has a value to throw.
  return error ? error : arg;
}

JSValueRef settled_promise(JSContextRef ctx, bool fulfilled, JSValueRef value) {
  JSObjectRef resolve = nullptr;
  JSObjectRef reject = nullptr;
  JSValueRef exception = nullptr;
  JSObjectRef promise = JSObjectMakeDeferredPromise(ctx, &resolve, &reject, &exception);
  if (!promise) return JSValueMakeUndefined(ctx);
  // Settled before it is returned, so no resolver outlives this call.
  JSObjectCallAsFunction(ctx, fulfilled ? resolve : reject, nullptr, 1, &value, &exception);
  return promise;
}

}  // namespace vpos::js
