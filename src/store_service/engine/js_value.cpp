#include "store_service/engine/js_value.hpp"

#include <cmath>
#include <vector>

namespace vpos::js {
namespace {

std::vector<JSChar> utf16_of(std::string_view s) {
  std::vector<JSChar> out;
  out.reserve(s.size());
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = byte(i);
    char32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else {
      size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
      if (need && i + need <= s.size()) {
        char32_t v = c & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
        bool ok = true;
        for (size_t k = 1; k < need; ++k) {
          if ((byte(i + k) & 0xC0) != 0x80) {
            ok = false;
            break;
          }
          v = (v << 6) | (byte(i + k) & 0x3F);
        }
        bool shortest = (need == 3 && v >= 0x800) || (need == 4 && v >= 0x10000) || need == 2;
        if (ok && shortest && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
          cp = v;
          len = need;
        }
      }
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(JSChar(0xD800 + (cp >> 10)));
      out.push_back(JSChar(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(JSChar(cp));
    }
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace

String::String(std::string_view utf8) {
  auto chars = utf16_of(utf8);
  ref_ = JSStringCreateWithCharacters(chars.data(), chars.size());
}

std::string to_utf8(JSStringRef s) {
  const JSChar* p = JSStringGetCharactersPtr(s);
  size_t n = JSStringGetLength(s);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char32_t u = p[i];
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
  if (!JSValueIsString(ctx, value)) return std::nullopt;
  return to_string(ctx, value);
}

std::optional<std::string> to_string(JSContextRef ctx, JSValueRef value) {
  JSValueRef exception = nullptr;
  JSStringRef s = JSValueToStringCopy(ctx, value, &exception);
  if (!s) return std::nullopt;
  String owned = String::adopt(s);
  return to_utf8(owned.get());
}

JSValueRef property(JSContextRef ctx, JSObjectRef object, const char* name) {
  String key(name);
  JSValueRef exception = nullptr;
  JSValueRef v = JSObjectGetProperty(ctx, object, key.get(), &exception);
  return exception || !v ? JSValueMakeUndefined(ctx) : v;
}

void set_global(JSContextRef ctx, const char* name, JSValueRef value) {
  String key(name);
  JSObjectSetProperty(ctx, JSContextGetGlobalObject(ctx), key.get(), value, kJSPropertyAttributeNone, nullptr);
}

bool is_promise(JSContextRef ctx, JSValueRef value) {
  if (!JSValueIsObject(ctx, value)) return false;
  JSValueRef ctor = property(ctx, JSContextGetGlobalObject(ctx), "Promise");
  if (!JSValueIsObject(ctx, ctor)) return false;
  JSValueRef exception = nullptr;
  return JSValueIsInstanceOfConstructor(ctx, value, JSValueToObject(ctx, ctor, nullptr), &exception) && !exception;
}

std::string type_name(JSContextRef ctx, JSValueRef value) {
  switch (JSValueGetType(ctx, value)) {
    case kJSTypeUndefined:
      return "undefined";
    case kJSTypeNull:
      return "null";
    case kJSTypeBoolean:
      return "bool";
    case kJSTypeNumber: {
      double d = JSValueToNumber(ctx, value, nullptr);
      bool integral = std::isfinite(d) && d == std::trunc(d) && d >= -2147483648.0 && d <= 2147483647.0 &&
                      !(d == 0 && std::signbit(d));
      return integral ? "int" : "float";
    }
    case kJSTypeString:
      return "string";
    case kJSTypeSymbol:
      return "symbol";
    case kJSTypeBigInt:
      return "big_int";
    case kJSTypeObject: {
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
  return error ? error : arg;
}

JSValueRef settled_promise(JSContextRef ctx, bool fulfilled, JSValueRef value) {
  JSObjectRef resolve = nullptr;
  JSObjectRef reject = nullptr;
  JSValueRef exception = nullptr;
  JSObjectRef promise = JSObjectMakeDeferredPromise(ctx, &resolve, &reject, &exception);
  if (!promise) return JSValueMakeUndefined(ctx);
  JSObjectCallAsFunction(ctx, fulfilled ? resolve : reject, nullptr, 1, &value, &exception);
  return promise;
}

}  // namespace vpos::js
