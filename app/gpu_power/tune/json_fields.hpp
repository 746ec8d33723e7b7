// Strict reading of records written field by field: each field by key, with its type's range,
// missing keys either failing the read or keeping the field's default.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace zlv::gpu_power::tune::fields {

// The optional is tested for presence and not for its value, so a held 0 is written as 0 and does
// not read as absent.
template <class T>
json::Value optional_value(const std::optional<T>& v) {
    return v ? json::Value(*v) : json::Value();
}

// Integers only in their own form: no sign for an unsigned field, no fraction or exponent.
template <std::integral T>
std::optional<T> integer(const json::Value& v) {
    const json::Number* n = v.as_number();
    if (n == nullptr) return std::nullopt;
    if constexpr (std::is_unsigned_v<T>) {
        if (!n->is_unsigned_integer()) return std::nullopt;
        auto u = n->as_u64();
        // The range is checked before the cast, which would otherwise wrap: for a 32-bit T,
        // 4294967296 is refused and does not turn into 0.
        if (!u || *u > std::numeric_limits<T>::max()) return std::nullopt;
        return static_cast<T>(*u);
    } else {
        if (!n->is_integer()) return std::nullopt;
        auto i = n->as_i64();
        // Both ends need the check here: for a 32-bit T, -2147483649 fails the first comparison
        // and 2147483648 the second.
        if (!i || *i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max())
            return std::nullopt;
        return static_cast<T>(*i);
    }
}

// Each read answers whether the record is still acceptable, not whether the key was there: a
// missing key that is not required gives true and leaves out as it was. Callers therefore set
// their defaults before reading. The object is held by reference and must outlive the Reader.
class Reader {
public:
    explicit Reader(const json::Value& object) : o_(object) {}

    bool text(std::string_view key, std::string& out, bool required = true) const {
        const json::Value* v = o_.find(key);
        if (v == nullptr) return !required;
        if (!v->is_string()) return false;
        out = *v->as_string();
        return true;
    }
    bool flag(std::string_view key, bool& out, bool required = true) const {
        const json::Value* v = o_.find(key);
        if (v == nullptr) return !required;
        if (!v->is_bool()) return false;
        out = *v->as_bool();
        return true;
    }
    template <std::integral T>
    bool number(std::string_view key, T& out, bool required = true) const {
        const json::Value* v = o_.find(key);
        if (v == nullptr) return !required;
        auto n = integer<T>(*v);
        if (!n) return false;
        out = *n;
        return true;
    }
    // Any JSON number; null (a value that was not finite) is refused.
    bool real(std::string_view key, double& out, bool required = true) const {
        const json::Value* v = o_.find(key);
        if (v == nullptr) return !required;
        if (!v->is_number()) return false;
        // A whole number passes too, so 5 is read as 5.0; the is_number test above is what makes
        // the pointer usable.
        out = v->as_number()->as_double();
        return true;
    }
    // Missing or null: absent.
    template <std::integral T>
    bool optional(std::string_view key, std::optional<T>& out) const {
        const json::Value* v = o_.find(key);
        // out is not reset here, so it has to be empty beforehand if a missing or null key is to
        // read as absent.
        if (v == nullptr || v->is_null()) return true;
        auto n = integer<T>(*v);
        if (!n) return false;
        out = *n;
        return true;
    }
    bool optional_text(std::string_view key, std::optional<std::string>& out) const {
        const json::Value* v = o_.find(key);
        if (v == nullptr || v->is_null()) return true;
        if (!v->is_string()) return false;
        out = *v->as_string();
        return true;
    }
    template <std::integral T>
    bool list(std::string_view key, std::vector<T>& out, bool required = true) const {
        const json::Value* v = o_.find(key);
        if (v == nullptr) return !required;
        if (!v->is_array()) return false;
        // Cleared only once the key is known to hold an array, so a missing list keeps its default
        // while a present one replaces it and is not appended to it.
        out.clear();
        for (const json::Value& e : *v->as_array()) {
            auto n = integer<T>(e);
            // One bad element fails the whole list, and the elements before it are already in out;
            // after false the contents are not to be used.
            if (!n) return false;
            out.push_back(*n);
        }
        return true;
    }

private:
    const json::Value& o_;
};

}  // namespace zlv::gpu_power::tune::fields
