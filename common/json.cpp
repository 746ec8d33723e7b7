// Placeholder bodies so that code written against json.hpp links; the reader and writers follow.
#include "common/json.hpp"

namespace zlv::json {

Number::Number(wide_tag, unsigned __int128 v, bool negative) {
    unsigned __int128 m = negative ? -v : v;
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
    } while (m != 0);
    text_ = negative ? "-" + digits : digits;
}
std::optional<Number> Number::from_double(double) { return std::nullopt; }
std::optional<Number> Number::from_text(std::string_view) { return std::nullopt; }
bool Number::is_integer() const noexcept { return false; }
bool Number::is_unsigned_integer() const noexcept { return false; }
std::optional<std::uint64_t> Number::as_u64() const noexcept { return std::nullopt; }
std::optional<std::int64_t> Number::as_i64() const noexcept { return std::nullopt; }
std::optional<unsigned __int128> Number::as_u128() const noexcept { return std::nullopt; }
double Number::as_double() const noexcept { return 0; }

Object::Object() noexcept = default;
Object::~Object() = default;
Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;

Object::Object(std::initializer_list<Member> members) {
    for (const Member& m : members) set(m.key, m.value);
}
const Value* Object::find(std::string_view key) const noexcept {
    for (const Member& m : members_)
        if (m.key == key) return &m.value;
    return nullptr;
}
Value* Object::find(std::string_view key) noexcept {
    for (Member& m : members_)
        if (m.key == key) return &m.value;
    return nullptr;
}
Value& Object::set(std::string key, Value value) {
    if (Value* v = find(key)) return *v = std::move(value);
    return members_.emplace_back(Member{std::move(key), std::move(value)}).value;
}
bool Object::insert(std::string key, Value value) {
    if (find(key)) return false;
    members_.emplace_back(Member{std::move(key), std::move(value)});
    return true;
}
bool Object::erase(std::string_view key) {
    for (auto it = members_.begin(); it != members_.end(); ++it)
        if (it->key == key) {
            members_.erase(it);
            return true;
        }
    return false;
}
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

Value::Value(double v) {
    if (auto n = Number::from_double(v)) v_ = std::move(*n);
}
std::optional<std::uint64_t> Value::as_u64() const noexcept { return std::nullopt; }
std::optional<std::int64_t> Value::as_i64() const noexcept { return std::nullopt; }
std::optional<unsigned __int128> Value::as_u128() const noexcept { return std::nullopt; }
std::optional<double> Value::as_double() const noexcept { return std::nullopt; }
const Value* Value::find(std::string_view key) const noexcept {
    const Object* o = as_object();
    return o ? o->find(key) : nullptr;
}
Value* Value::find(std::string_view key) noexcept {
    Object* o = as_object();
    return o ? o->find(key) : nullptr;
}

std::string ParseError::message() const { return text; }
std::expected<Value, ParseError> parse(std::string_view, const ParseOptions&) {
    return std::unexpected(ParseError{ParseErrorKind::syntax, "not implemented yet", 0, 0, {}});
}
std::string write_compact(const Value&, KeyOrder) { return {}; }
std::string write_pretty(const Value&, KeyOrder) { return {}; }
std::string quote(std::string_view s) { return '"' + std::string(s) + '"'; }
void append_quoted(std::string& out, std::string_view s) { out += quote(s); }

}  // namespace zlv::json
