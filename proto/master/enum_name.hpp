// Enum value names for texts and logs. A proto3 enum field holds any number
// that arrives on the wire; a number the enum does not declare prints as its
// decimal text instead of the generated helpers' empty name.
#pragma once

#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

namespace torvane::schema {

inline std::string EnumName(const google::protobuf::EnumDescriptor* type, int number) {
  if (const auto* value = type->FindValueByNumber(number)) return value->name();
  return std::to_string(number);
}

template <class E>
std::string EnumName(E value) {
  return EnumName(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace torvane::schema
