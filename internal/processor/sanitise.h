// The generic converter from measurement records to JSON trees used by the
// sidecar lines: records describe their fields, every non-finite float
// becomes null, so a line is always valid JSON.
//
// A record describes its fields, in declaration order, with a member
//
//   template <typename V> void jsonFields(V& v) const {
//     v.Field("Mean", "mean", Mean);                       // key "mean"
//     v.FieldUnlessEmpty("Score", "score", Score);         // left out when zero
//     v.Field("Found", "-", Found);                        // never written
//     v.Embed(Sample);                                     // fields flattened in
//   }
//
// An empty key takes the field's own name and "-" skips the field; a field
// given with FieldUnlessEmpty is left out when its value is empty (false,
// zero, empty texts and lists, null references; records are never empty).
#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "processor/json_tree.h"

namespace murmel::processor {

class JsonFieldWriter;

template <typename T>
concept JsonRecord = requires(const T& t, JsonFieldWriter& w) {
  t.jsonFields(w);
};

// A type with a JSON text form of its own.
template <typename T>
concept OwnJsonForm = requires(const T& t) {
  { t.MarshalJSON() } -> std::convertible_to<std::string>;
};

namespace detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsSmartPtr : std::false_type {};
template <typename T>
struct IsSmartPtr<std::unique_ptr<T>> : std::true_type {};
template <typename T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsStdArray : std::false_type {};
template <typename T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <typename K, typename V, typename H, typename E, typename A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <typename K>
std::string keyText(const K& key) {
  if constexpr (std::is_convertible_v<K, std::string_view>) {
    return std::string(std::string_view(key));
  } else {
    return std::to_string(key);
  }
}

}  // namespace detail

template <typename T>
JsonValue sanitiseValue(const T& value);

// Whether a value counts as empty for FieldUnlessEmpty.
template <typename T>
bool isEmptyValue(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return !value;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == 0;  // -0 is empty, NaN is not
  } else if constexpr (detail::IsDuration<T>::value) {
    return value.count() == 0;
  } else if constexpr (std::is_pointer_v<T> || detail::IsSmartPtr<T>::value) {
    return value == nullptr;
  } else if constexpr (detail::IsOptional<T>::value) {
    return !value.has_value();
  } else if constexpr (std::is_convertible_v<T, std::string_view> || detail::IsVector<T>::value ||
                       detail::IsStdArray<T>::value || detail::IsMap<T>::value) {
    return std::size(value) == 0;
  } else {
    return false;  // records
  }
}

// Collects the fields of a record into an object.
class JsonFieldWriter {
 public:
  explicit JsonFieldWriter(JsonValue::Object& out) : out_(out) {}

  template <typename F>
  void Field(std::string_view fieldName, std::string_view key, const F& value) {
    if (key == "-") {
      return;
    }
    out_.insert_or_assign(std::string(key.empty() ? fieldName : key), sanitiseValue(value));
  }

  // A field left out when its value is empty.
  template <typename F>
  void FieldUnlessEmpty(std::string_view fieldName, std::string_view key, const F& value) {
    if (!isEmptyValue(value)) {
      Field(fieldName, key, value);
    }
  }

  // An embedded record without a key of its own: its fields join this object.
  template <typename R>
  void Embed(const R& record) {
    record.jsonFields(*this);
  }

  // An embedded record held by reference; a null reference adds nothing.
  template <typename R>
  void EmbedPtr(const R* record) {
    if (record != nullptr) {
      record->jsonFields(*this);
    }
  }

 private:
  JsonValue::Object& out_;
};

// Converts a value into a generic JSON tree: floats stay numbers when finite
// and become null otherwise; references and optionals are null or what they
// hold; maps become objects, lists lists, records objects of their described
// fields; booleans, integers, texts and time spans (integer nanoseconds) pass
// through. A type with its own JSON form is converted through that text,
// whose numbers become floats; a text that cannot be read gives null.
template <typename T>
JsonValue sanitiseValue(const T& value) {
  if constexpr (OwnJsonForm<T>) {
    auto parsed = ParseJsonAsFloats(value.MarshalJSON());
    return parsed ? std::move(*parsed) : JsonValue(nullptr);
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::isfinite(value) ? JsonValue(static_cast<double>(value)) : JsonValue(nullptr);
  } else if constexpr (std::is_same_v<T, bool>) {
    return JsonValue(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return JsonValue(static_cast<int64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    return JsonValue(static_cast<uint64_t>(value));
  } else if constexpr (detail::IsDuration<T>::value) {
    return JsonValue(static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(value).count()));
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return JsonValue(std::string(std::string_view(value)));
  } else if constexpr (std::is_pointer_v<T> || detail::IsSmartPtr<T>::value || detail::IsOptional<T>::value) {
    if (!value) {
      return nullptr;
    }
    return sanitiseValue(*value);
  } else if constexpr (detail::IsMap<T>::value) {
    JsonValue::Object obj;
    for (const auto& [k, v] : value) {
      obj.insert_or_assign(detail::keyText(k), sanitiseValue(v));
    }
    return obj;
  } else if constexpr (detail::IsVector<T>::value || detail::IsStdArray<T>::value) {
    JsonValue::Array list;
    list.reserve(std::size(value));
    for (const auto& item : value) {
      list.push_back(sanitiseValue(item));
    }
    return list;
  } else {
    static_assert(JsonRecord<T>, "sanitiseValue: the type describes no JSON fields");
    JsonValue::Object obj;
    JsonFieldWriter writer(obj);
    value.jsonFields(writer);
    return obj;
  }
}

}  // namespace murmel::processor
