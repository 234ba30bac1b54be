/*
 * Converts between JSON and C++ types by letting the static type of the target choose the work:
 * read and to_value each run one if constexpr chain and recurse through it for members, elements
 * and variants. The entry points wrap their input in a source and call read, which pulls tokens
 * from it into an object the caller holds. Containers keep one call order: a begin call yields a
 * compound, then next_key, colon and value, or next_element and value, repeat, and finish gets the
 * compound with the result so far. The first error stops the walk and travels back as a Result,
 * while writing has no failure path.
 */
#pragma once
// Records declared as field tables, and the one engine that reads and writes
// them. A record type R gets a specialisation
//
//   template <> struct json::Record<R> {
//       static constexpr std::string_view name = "struct R";
//       static constexpr auto fields = std::tuple{
//           json::field("key", &R::member, json::required),
//           json::field("other", &R::other, json::defaulted), ...};
//   };
//
// Defaults are the member initialisers of R. Optional members are std::optional.
// A tagged union U (a struct holding `std::variant<...> value`) gets a
// specialisation of json::Union<U> with its name, tag key and variant names, in
// the order of the variant's alternatives.
//
// Reading works over three sources with one set of rules: JSON text
// (TextReader), a JSON value and buffered content (TreeSource).
//
// Besides records, lists, tuples and internally tagged unions the tables know:
//  - enumerations in two forms (Enum<E>::two_forms): the name as a string, or
//    a one-key object whose key is the name and whose value is null;
//  - externally tagged unions (External<U>): a one-key object whose key names
//    the variant and whose value is the variant's record;
//  - fixed-length arrays (std::array), "an array of length <n>" in errors;
//  - maps keyed by numbers written in quotes (std::map with integer keys);
//  - keys left out of the written object when none (WhenNone::omit) or when
//    the list is empty (WhenNone::omit_empty).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/content.hpp"
#include "json/error.hpp"
#include "json/text_reader.hpp"
#include "json/tree_source.hpp"
#include "json/value.hpp"

namespace json {

// Presence decides only what an absent field means. How a null is treated follows from the
// member's type: read_member takes null as none for a std::optional member whatever its Presence,
// and leaves every other type to its own reader.
enum class Presence : std::uint8_t {
    required,          // absent: missing field; null refused unless the type is any value
    optional,          // absent or null: none; may be left off the array form
    optional_element,  // absent or null: none; its array element must be there
    defaulted,         // absent: the member's initial value; null refused
};
inline constexpr Presence required = Presence::required;
inline constexpr Presence optional = Presence::optional;
inline constexpr Presence optional_element = Presence::optional_element;
inline constexpr Presence defaulted = Presence::defaulted;

// How a written record shows a member that holds nothing: an optional as
// null, or its key left out; omit_empty leaves out a list that is empty.
enum class WhenNone : std::uint8_t { write_null, omit, omit_empty };

// One row of a field table. M differs from row to row, so the rows live in a tuple rather than an
// array, and code that has only a runtime index must go through visit_field to reach one.
template <class R, class M>
struct FieldDef {
    std::string_view key;
    M R::*member;
    Presence presence;
    // Accepted when reading as a second spelling of key; the writer uses key alone.
    std::string_view alias;
    WhenNone when_none;
};

// R and M are deduced from the member pointer, so a table row names neither. A row that stops
// after the presence has no alias and writes null for an empty optional.
template <class R, class M>
constexpr FieldDef<R, M> field(std::string_view key, M R::*member, Presence presence,
                               std::string_view alias = {}, WhenNone when_none = WhenNone::write_null) {
    return {key, member, presence, alias, when_none};
}

// This template and the three after it are declared but not defined, so naming a member of an
// unspecialised one is a substitution failure that turns the concepts below false instead of
// stopping the build. A specialisation must be visible before the first use that tests its type,
// since the answer of a concept may not change later in the program.
template <class R>
struct Record;  // field table of a record

template <class U>
struct Union;  // tag table of a tagged union

// Enumerators are converted to and from positions in names by a plain cast, so they must count 0,
// 1, 2 and so on in the order of names.
template <class E>
struct Enum;  // names of a plain enumeration: static constexpr std::array names

template <class U>
struct External;  // names of an externally tagged union, in variant order

template <class T>
concept IsRecord = requires { Record<T>::fields; };
// Asked only for the variants of a tagged union: a unit variant has no fields to read and writes
// nothing but the tag.
template <class T>
concept IsUnit = requires { Record<T>::unit; };
template <class T>
concept IsUnion = requires { Union<T>::tag; };
template <class T>
concept IsEnum = requires { Enum<T>::names; };
// A two-form enumeration also satisfies IsEnum, so read has to test this concept first.
template <class T>
concept IsTwoFormEnum = IsEnum<T> && requires { Enum<T>::two_forms; };
template <class T>
concept IsExternal = requires { External<T>::names; };

// These traits match standard containers with their default template arguments; a vector with its
// own allocator, or a map with its own comparator, is not recognised and ends at the static_assert
// of read or to_value.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_tuple : std::false_type {};
template <class... T>
struct is_tuple<std::tuple<T...>> : std::true_type {};
// A pair counts as a tuple of size 2, which works because std::get, std::tuple_size and std::apply
// accept it as well.
template <class A, class B>
struct is_tuple<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_std_array : std::false_type {};
template <class T, std::size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};
template <class T>
struct is_number_map : std::false_type {};
// The constraint keeps maps with other key types, such as strings, out of the number-key reader,
// where the key text is parsed as an integer.
template <class K, class V>
    requires std::is_integral_v<K>
struct is_number_map<std::map<K, V>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... T>
struct is_variant<std::variant<T...>> : std::true_type {};

// Fixed texts of the enumeration and key readers.
namespace words {
inline constexpr std::string_view kUnit = "unit";
inline constexpr std::string_view kUnitVariant = "unit variant";
inline constexpr std::string_view kStructVariant = "struct variant";
inline constexpr std::string_view kSingleKeyMap = "map with a single key";
inline constexpr std::string_view kStringOrMap = "string or map";
inline constexpr std::string_view kNumberKey = "invalid value: expected key to be a number in quotes";
}  // namespace words

// Gives the type text used in number errors. An arithmetic type outside this list reaches the end
// without a return, so using the result as a constant, as integer_from does, fails to compile.
template <class T>
constexpr std::string_view number_word() {
    if constexpr (std::is_same_v<T, std::uint64_t>) return words::kU64;
    else if constexpr (std::is_same_v<T, std::int64_t>) return words::kI64;
    else if constexpr (std::is_same_v<T, double>) return words::kF64;
    else if constexpr (std::is_same_v<T, float>) return words::kF32;
    else if constexpr (std::is_same_v<T, std::uint8_t>) return words::kU8;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return words::kU16;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return words::kU32;
    else if constexpr (std::is_same_v<T, std::int8_t>) return words::kI8;
    else if constexpr (std::is_same_v<T, std::int16_t>) return words::kI16;
    else if constexpr (std::is_same_v<T, std::int32_t>) return words::kI32;
}

// "invalid length" and type texts of records and unions.
template <class R>
std::string record_name() {
    return std::string(Record<R>::name);
}
template <class U>
std::string union_expected() {
    return "internally tagged enum " + std::string(Union<U>::name);
}

// Declared ahead of the container readers because they and read call each other: a list of records
// goes from read to read_list, back to read and on to read_record.
template <class Src, class T>
Result<void> read(Src& src, T& out);

namespace detail {

inline Result<void> as_void(Error e) { return std::unexpected(std::move(e)); }

// A number as integer type T; the error has no position.
template <class T>
Result<T> integer_from(const Number& n) {
    constexpr auto word = number_word<T>();
    switch (n.kind) {
        case Number::Kind::u64:
            // The limit is compared as an unsigned 64-bit number, so nothing wraps before the
            // test: for std::uint8_t, 255 passes and 300 is refused as an invalid value.
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n.u);
            return fail(invalid_value(found_unsigned(n.u), word));
        case Number::Kind::i64:
            // For an unsigned T this test is compiled out and a number of the signed kind is
            // refused outright. For std::int8_t, -128 passes, while -129 falls through to the
            // error below.
            if constexpr (std::is_signed_v<T>) {
                if (n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(n.i);
            }
            return fail(invalid_value(found_signed(n.i), word));
        case Number::Kind::f64: break;
    }
    // A number held as floating point is refused even if it is whole; it is reported as a wrong
    // type, not as a value out of range.
    return fail(invalid_type(found_float(n.d), word));
}

template <class Src, class T>
Result<void> read_integer(Src& src, T& out) {
    auto n = src.read_number(number_word<T>());
    if (!n) return std::unexpected(n.error());
    auto v = integer_from<T>(*n);
    if (!v) {
        Error e = v.error();
        // integer_from knows only the number, not where it stood, so the source gets the chance to
        // complete the error before it leaves.
        src.fix(e);
        return std::unexpected(std::move(e));
    }
    out = *v;
    return {};
}

// A map key holding a number: the text starts with a digit or a minus sign
// and is one JSON number, nothing before or after it.
template <class K>
Result<K> number_key(std::string_view key) {
    // Tested before the number reader runs, so an empty key, or one starting with a space or a
    // letter, gets the message about a number in quotes rather than a parser error.
    if (key.empty() || !(key[0] == '-' || (key[0] >= '0' && key[0] <= '9')))
        return fail(std::string(words::kNumberKey));
    // Read as it stands in the text: the closing quote follows the key.
    const std::string quoted = std::string(key) + '"';
    // The reader works on the copy with the added quote, so a number running to the end of the key
    // is followed by a character instead of the end of input, as it would be in the document.
    TextReader kr(quoted);
    auto n = kr.read_number(number_word<K>());
    if (!n) {
        std::string m = n.error().message;
        // A position in this message would count within the copied key and not within the
        // document, so the text from the last " at line " on is cut off.
        if (auto at = m.rfind(" at line "); at != std::string::npos) m.resize(at);
        return fail(std::move(m));
    }
    // The number must use up the whole key. For the key "12x" a read that stops after the two
    // digits leaves index 2 against a size of 3, and the key is refused.
    if (kr.index() != key.size()) return fail(std::string(words::kNumberKey));
    return integer_from<K>(*n);
}

// Each key is turned into a number before its colon and value are taken, so a bad key is reported
// ahead of any fault in its value. Once the object is open, every way out of the loop passes
// through finish.
template <class Src, class K, class V>
Result<void> read_number_map(Src& src, std::map<K, V>& out) {
    auto c = src.begin_object(words::kMap);
    if (!c) return std::unexpected(c.error());
    Result<void> r;
    for (;;) {
        auto k = src.next_key(*c);
        if (!k) {
            r = std::unexpected(k.error());
            break;
        }
        if (!*k) break;
        auto key = number_key<K>(**k);
        if (!key) {
            r = std::unexpected(key.error());
            break;
        }
        if (auto col = src.colon(); !col) {
            r = col;
            break;
        }
        // Made anew for each entry, so fields absent from this value get their own initial values
        // and nothing carries over from the entry before.
        V v{};
        if (auto e = read(src, v); !e) {
            r = e;
            break;
        }
        out.insert_or_assign(*key, std::move(v));  // a later entry replaces an earlier one
    }
    return src.finish(*c, std::move(r));
}

// Reads exactly K elements in place. It never asks for an element after the last one, so a longer
// array reaches finish with elements still unread.
template <class Src, class X, std::size_t K>
Result<void> read_fixed(Src& src, std::array<X, K>& out) {
    static const std::string expected = "an array of length " + std::to_string(K);
    auto c = src.begin_array(expected);
    if (!c) return std::unexpected(c.error());
    Result<void> r;
    for (std::size_t i = 0; i < K; ++i) {
        auto more = src.next_element(*c);
        if (!more) {
            r = std::unexpected(more.error());
            break;
        }
        if (!*more) {
            // i is the number of elements already read: an array of two where K is 3 fails at i =
            // 2 and reports length 2.
            r = fail(invalid_length(i, expected));
            break;
        }
        if (auto e = read(src, out[i]); !e) {
            r = e;
            break;
        }
    }
    return src.finish(*c, std::move(r));
}

// Lets a union be either a bare std::variant or a struct with a variant member called value;
// remove_const lets the writer pass a const union through the same test.
template <class U>
auto& alternatives(U& u) {
    if constexpr (is_variant<std::remove_const_t<U>>::value)
        return u;
    else
        return u.value;
}

// Takes a number of any kind, whole ones included, and goes through double, so a float target gets
// the double narrowed to its own precision.
template <class Src, class T>
Result<void> read_float(Src& src, T& out) {
    auto n = src.read_number(number_word<T>());
    if (!n) return std::unexpected(n.error());
    out = static_cast<T>(n->as_double());
    return {};
}

template <class Src, class X>
Result<void> read_list(Src& src, std::vector<X>& out) {
    auto c = src.begin_array(words::kSequence);
    if (!c) return std::unexpected(c.error());
    // The hint only saves reallocations, so the memory reserved on its word is held to about 1
    // MiB. With 32-byte elements that is 32768 of them; an element larger than the limit still
    // gets room for one. Longer lists grow through push_back as elements really arrive.
    if (auto hint = src.size_hint(*c))
        out.reserve(std::min<std::size_t>(*hint, std::max<std::size_t>(1, (std::size_t{1} << 20) / sizeof(X))));
    Result<void> r;
    for (;;) {
        auto more = src.next_element(*c);
        if (!more) {
            r = std::unexpected(more.error());
            break;
        }
        if (!*more) break;
        X x{};
        if (auto e = read(src, x); !e) {
            r = e;
            break;
        }
        out.push_back(std::move(x));
    }
    return src.finish(*c, std::move(r));
}

// Elements have different types, so there is no runtime loop: a fold over the indices calls one
// for each position, and each call instantiates read for that element's type.
template <class Src, class Tup>
Result<void> read_tuple(Src& src, Tup& out) {
    constexpr std::size_t K = std::tuple_size_v<Tup>;
    static const std::string expected = "a tuple of size " + std::to_string(K);
    auto c = src.begin_array(expected);
    if (!c) return std::unexpected(c.error());
    Result<void> r;
    auto one = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) -> bool {
        auto more = src.next_element(*c);
        if (!more) {
            r = std::unexpected(more.error());
            return false;
        }
        if (!*more) {
            r = fail(invalid_length(I, expected));
            return false;
        }
        if (auto e = read(src, std::get<I>(out)); !e) {
            r = e;
            return false;
        }
        return true;
    };
    // The && fold runs left to right and stops at the first false, so elements are read in order
    // and none is read after a failure.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (one(std::integral_constant<std::size_t, I>{}) && ...);
    }(std::make_index_sequence<K>{});
    return src.finish(*c, std::move(r));
}

// Fills an Object with untyped values. The key is moved out of k only after its value has been
// read, so a failed entry is not stored.
template <class Src>
Result<void> read_object(Src& src, Object& out) {
    auto c = src.begin_object(words::kMap);
    if (!c) return std::unexpected(c.error());
    Result<void> r;
    for (;;) {
        auto k = src.next_key(*c);
        if (!k) {
            r = std::unexpected(k.error());
            break;
        }
        if (!*k) break;
        if (auto col = src.colon(); !col) {
            r = col;
            break;
        }
        auto v = src.read_value();
        if (!v) {
            r = std::unexpected(v.error());
            break;
        }
        out.set(std::move(**k), std::move(*v));
    }
    return src.finish(*c, std::move(r));
}

// Field table helpers.
template <class R>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;
}

template <class R, class F>
void for_each_field(F&& f) {
    std::apply([&](const auto&... fd) { (f(fd), ...); }, Record<R>::fields);
}

template <class R, class F>
bool visit_field(std::size_t idx, F&& f) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        bool done = false;
        ((idx == I ? (f(std::get<I>(Record<R>::fields)), done = true) : false) || ...);
        return done;
    }(std::make_index_sequence<field_count<R>()>{});
}

// Returns the position of the field that key names, or the field count if there is none; callers
// test for that value before using it as an index.
template <class R>
std::size_t find_field(std::string_view key) {
    std::size_t found = field_count<R>();
    std::size_t i = 0;
    for_each_field<R>([&](const auto& fd) {
        // The first match in table order wins. A row without an alias holds an empty one, which is
        // skipped so that an empty key in the input cannot match it.
        if (found == field_count<R>() && (fd.key == key || (!fd.alias.empty() && fd.alias == key)))
            found = i;
        ++i;
    });
    return found;
}

// Copies the presences out of the tuple into an array, since the checks for absent fields run over
// a runtime index.
template <class R>
constexpr std::array<Presence, field_count<R>()> presences() {
    std::array<Presence, field_count<R>()> out{};
    std::size_t i = 0;
    std::apply([&](const auto&... fd) { ((out[i++] = fd.presence), ...); }, Record<R>::fields);
    return out;
}

template <class R>
std::string_view field_key(std::size_t idx) {
    std::string_view k;
    visit_field<R>(idx, [&](const auto& fd) { k = fd.key; });
    return k;
}

template <class Src, class M>
Result<void> read_member(Src& src, M& m, Presence p) {
    if constexpr (is_optional<M>::value) {
        (void)p;
        // Null is tested before the inner type is read, so for an optional of Value a null gives
        // none and not a Value holding null.
        auto null = src.take_null();
        if (!null) return std::unexpected(null.error());
        if (*null) {
            m.reset();
            return {};
        }
        // Read into a fresh object and moved in only on success, so a failed read leaves the
        // member as it was.
        typename M::value_type x{};
        if (auto e = read(src, x); !e) return e;
        m = std::move(x);
        return {};
    } else {
        (void)p;
        // Read straight into the member, which still holds its initial value from R, so a nested
        // record keeps the defaults of fields its input leaves out.
        return read(src, m);
    }
}

}  // namespace detail

template <class Src, class R>
    requires IsRecord<R>
Result<void> read_record(Src& src, R& out) {
    constexpr std::size_t N = detail::field_count<R>();
    static const std::string name = record_name<R>();
    auto c = src.begin(name);
    if (!c) return std::unexpected(c.error());
    // Tracks the object form only: it finds repeated keys, and afterwards the required fields that
    // never came. The array form works from the element count instead.
    std::array<bool, N> seen{};
    constexpr auto presence = detail::presences<R>();
    Result<void> r;
    // Passes a runtime field index to the typed member reader. fr starts as a success and is
    // overwritten by the one row that visit_field reaches, so idx must be below N.
    auto read_at = [&](std::size_t idx) {
        Result<void> fr;
        detail::visit_field<R>(idx, [&](const auto& fd) { fr = detail::read_member(src, out.*(fd.member), fd.presence); });
        return fr;
    };
    if (c->form == Form::object) {
        for (;;) {
            auto k = src.next_key(*c);
            if (!k) {
                r = std::unexpected(k.error());
                break;
            }
            if (!*k) break;
            std::size_t idx = detail::find_field<R>(**k);
            // Checked before the colon and value are taken. Key and alias lead to the same index,
            // so an object holding both spellings of one field is refused, and the error names the
            // table's key rather than the alias.
            if (idx < N && seen[idx]) {
                r = fail(duplicate_field(detail::field_key<R>(idx)));
                break;
            }
            if (auto col = src.colon(); !col) {
                r = col;
                break;
            }
            // An unknown key is not an error: its value is passed over, and since it has no place
            // in seen, it may also appear more than once.
            if (idx == N) {
                if (auto s = src.skip(); !s) {
                    r = s;
                    break;
                }
                continue;
            }
            seen[idx] = true;
            if (auto fr = read_at(idx); !fr) {
                r = fr;
                break;
            }
        }
        if (r) {
            // Runs only if the object was read without error, so an earlier failure is not hidden
            // by a missing field. With several required fields absent, the first in table order is
            // named.
            for (std::size_t i = 0; i < N; ++i) {
                if (!seen[i] && presence[i] == Presence::required) {
                    r = fail(missing_field(detail::field_key<R>(i)));
                    break;
                }
            }
        }
    } else {
        // In the array form elements belong to fields by position, so the order of the table is
        // part of the accepted format and reordering rows changes what an array means.
        std::size_t i = 0;
        for (; i < N; ++i) {
            auto more = src.next_element(*c);
            if (!more) {
                r = std::unexpected(more.error());
                break;
            }
            if (!*more) break;
            if (auto fr = read_at(i); !fr) {
                r = fr;
                break;
            }
        }
        if (r && i < N) {
            // The length reported is the position of the first field that may not be left off, not
            // the number of elements read. With the rows optional, required and an empty array, i
            // is 0, row 0 is passed over and the error gives length 1.
            for (std::size_t j = i; j < N; ++j) {
                if (presence[j] == Presence::required || presence[j] == Presence::optional_element) {
                    r = fail(invalid_length(j, with_elements(name, N)));
                    break;
                }
            }
        }
    }
    return src.finish(*c, std::move(r));
}

// The tag of a union read from text or a value: a name only.
template <class Src, std::size_t K>
Result<std::size_t> read_variant_index(Src& src, const std::array<std::string_view, K>& names) {
    auto pick = [&](std::string_view s) -> Result<std::size_t> {
        for (std::size_t i = 0; i < K; ++i)
            if (names[i] == s) return i;
        Error e{unknown_variant(s, names.data(), K), false};
        src.fix(e);
        return std::unexpected(std::move(e));
    };
    auto s = src.read_string(words::kVariantIdentifier);
    if (!s) return std::unexpected(s.error());
    return pick(*s);
}

// Content tags: the string case needs the source to hand over the string, so
// buffered content is matched directly.
template <std::size_t K>
Result<std::size_t> variant_from_content(Content& tag, const std::array<std::string_view, K>& names) {
    switch (tag.type()) {
        case Content::Type::string:
            for (std::size_t i = 0; i < K; ++i)
                if (names[i] == tag.as_string()) return i;
            return fail(unknown_variant(tag.as_string(), names.data(), K));
        case Content::Type::number:
            // Only the unsigned kind can be an index; a negative or floating-point tag falls
            // through to the wrong-type error.
            if (tag.number().kind == Number::Kind::u64) {
                // With three names, 0 to 2 pick a variant and 3 is refused with the text "variant
                // index 0 <= i < 3".
                if (tag.number().u < K) return static_cast<std::size_t>(tag.number().u);
                return fail(invalid_value(found_unsigned(tag.number().u),
                                          "variant index 0 <= i < " + std::to_string(K)));
            }
            [[fallthrough]];
        default: return fail(invalid_type(describe(tag), words::kVariantIdentifier));
    }
}

// Declared here because read_union calls it, while its definition follows further down.
template <class A>
Result<void> read_union_body(Content& body, A& out);

// Reads in two phases. The tag may stand anywhere in the object, so the other members are buffered
// as content until it is known, and the chosen alternative is then read from that buffer. In the
// array form the tag must come first and the remaining elements are buffered in order.
template <class Src, class U>
    requires IsUnion<U>
Result<void> read_union(Src& src, U& out) {
    using Def = Union<U>;
    static const std::string expected = union_expected<U>();
    auto c = src.begin(expected);
    if (!c) return std::unexpected(c.error());
    std::optional<std::size_t> tag;
    Content body;
    Result<void> r;
    auto read_tag = [&]() -> Result<void> {
        Result<std::size_t> t = [&]() -> Result<std::size_t> {
            // Settled at compile time by the source: one with kIndexTags takes a tag as a name or
            // an index, the others take a name only.
            if constexpr (Src::kIndexTags) {
                auto rc = src.read_content();
                if (!rc) return std::unexpected(rc.error());
                return variant_from_content(*rc, Def::names);
            } else {
                return read_variant_index(src, Def::names);
            }
        }();
        if (!t) return std::unexpected(t.error());
        tag = *t;
        return {};
    };
    if (c->form == Form::object) {
        Content::Map map;
        for (;;) {
            auto k = src.next_key(*c);
            if (!k) {
                r = std::unexpected(k.error());
                break;
            }
            if (!*k) break;
            // The tag is kept out of the buffered map, so the variant's record does not see it as
            // an unknown key.
            if (**k == Def::tag) {
                if (tag) {
                    r = fail(duplicate_field(Def::tag));
                    break;
                }
                if (auto col = src.colon(); !col) {
                    r = col;
                    break;
                }
                if (auto t = read_tag(); !t) {
                    r = t;
                    break;
                }
                continue;
            }
            if (auto col = src.colon(); !col) {
                r = col;
                break;
            }
            auto v = src.read_content();
            if (!v) {
                r = std::unexpected(v.error());
                break;
            }
            // Entries are appended without looking for repeats, so the buffer keeps both copies of
            // a repeated key in input order.
            map.emplace_back(std::move(**k), std::move(*v));
        }
        // Only when nothing failed before; otherwise the earlier error would be replaced by one
        // about the tag.
        if (r && !tag) r = fail(missing_field(Def::tag));
        body = Content(std::move(map));
    } else {
        Content::Seq seq;
        auto more = src.next_element(*c);
        if (!more) {
            r = std::unexpected(more.error());
        } else if (!*more) {
            r = fail(missing_field(Def::tag));
        } else if (auto t = read_tag(); !t) {
            r = t;
        } else {
            for (;;) {
                auto m = src.next_element(*c);
                if (!m) {
                    r = std::unexpected(m.error());
                    break;
                }
                if (!*m) break;
                auto v = src.read_content();
                if (!v) {
                    r = std::unexpected(v.error());
                    break;
                }
                seq.push_back(std::move(*v));
            }
        }
        body = Content(std::move(seq));
    }
    // The union's own object or array is closed before its body is interpreted, so a fault in
    // closing it is reported ahead of one in the variant's fields. The use of *tag below depends
    // on finish handing back a failure whenever r holds one, because r is a success only if a tag
    // was read.
    if (auto f = src.finish(*c, std::move(r)); !f) return f;
    // The body comes from the buffered rest; its errors have no position of their own.
    auto& alts = detail::alternatives(out);
    using V = std::remove_cvref_t<decltype(alts)>;
    Result<void> br;
    // Turns the runtime tag into a compile-time alternative. It is built on the side and put into
    // out only on success, so a failed body leaves out with its former variant. Names and
    // alternatives must match in number and order: an index without an alternative would match no
    // branch and leave br a success.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((*tag == I ? (br = [&] {
            std::variant_alternative_t<I, V> alt{};
            auto e = read_union_body(body, alt);
            if (e) alts.template emplace<I>(std::move(alt));
            return e;
        }(), true) : false) || ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    if (!br) {
        Error e = br.error();
        src.fix(e);  // from text: just after the union's object
        return std::unexpected(std::move(e));
    }
    return {};
}

// Body of one variant from the buffered rest of its object or array.
template <class A>
Result<void> read_union_body(Content& body, A& out) {
    if constexpr (IsUnit<A>) {
        (void)out;
        // A unit variant accepts any leftover keys of an object but no leftover elements of an
        // array: a tag followed by one more element fails with length 1.
        if (body.type() == Content::Type::seq && !body.as_seq().empty())
            return fail(invalid_length(body.as_seq().size(), elements_in_sequence(0)));
        return {};
    } else {
        // The buffer acts as a source of its own, so the variant goes through the same read rules
        // as a value taken directly from the input.
        ContentSource src(body);
        return read(src, out);
    }
}

// The position of the matching name becomes the enumerator through a cast; out is written only on
// a match.
template <class Src, class E>
    requires IsEnum<E>
Result<void> read_enum(Src& src, E& out) {
    auto s = src.read_string(words::kVariantIdentifier);
    if (!s) return std::unexpected(s.error());
    const auto& names = Enum<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == *s) {
            out = static_cast<E>(i);
            return {};
        }
    }
    Error e{unknown_variant(*s, names.data(), names.size()), false};
    src.fix(e);
    return std::unexpected(std::move(e));
}

namespace detail {

// The same lookup as read_variant_index, for callers that have already taken the string from the
// source.
template <class Src, std::size_t K>
Result<std::size_t> name_index(Src& src, std::string_view s, const std::array<std::string_view, K>& names) {
    for (std::size_t i = 0; i < K; ++i)
        if (names[i] == s) return i;
    Error e{unknown_variant(s, names.data(), K), false};
    src.fix(e);
    return std::unexpected(std::move(e));
}

// Just after the opening brace of a one-key object: the key names a variant;
// the colon after it is taken.
template <class Src, std::size_t K>
Result<std::size_t> key_head(Src& src, Compound& c, const std::array<std::string_view, K>& names) {
    // Text is examined before next_key so that an empty object, a key that is not a string and an
    // early end each get the error chosen here. A tree needs none of this, because expect_single
    // has already required an object with one entry.
    if constexpr (Src::kText) {
        auto p = src.peek_token();
        if (!p) return std::unexpected(src.at_peek(syntax::kEofObject));
        if (*p == '}') return std::unexpected(src.at_peek(syntax::kExpectedValue));
        if (*p != '"') return std::unexpected(src.at_peek(syntax::kKeyMustBeString));
    }
    auto k = src.next_key(c);
    if (!k) return std::unexpected(k.error());
    // The inner optional is used without a test: a closing brace was ruled out above for text, and
    // a tree has exactly one entry, so next_key has a key to give.
    auto idx = name_index(src, **k, names);
    if (!idx) return idx;
    if (auto col = src.colon(); !col) return std::unexpected(col.error());
    return idx;
}

// Closes a one-key object: from text only the closing brace may follow.
template <class Src>
Result<void> close_single(Src& src, const Compound& c, Result<void> inner) {
    if constexpr (Src::kText) {
        // An error from the body takes precedence. After a good body, a comma that would start a
        // second entry is refused here; if the peek itself fails, that is left to finish.
        if (inner) {
            auto p = src.peek_token();
            if (p && *p != '}') inner = std::unexpected(src.at_peek(syntax::kExpectedValue));
        }
    }
    return src.finish(c, std::move(inner));
}

// Where a one-key object must stand: from text anything else is no value;
// from a tree it must be an object of exactly one entry.
template <class Src>
Result<void> expect_single(Src& src) {
    if constexpr (Src::kText) {
        auto p = src.peek_token();
        if (!p) return std::unexpected(src.at_peek(syntax::kEofValue));
        if (*p != '{') return std::unexpected(src.at_peek(syntax::kExpectedValue));
    } else {
        if (!src.ahead_object()) return std::unexpected(src.invalid_type_here(words::kStringOrMap));
        // An empty object is refused just like one with two or more entries. The value is passed
        // over first, so the source has moved on by the time the error is returned.
        if (src.ahead_object_size() != 1) {
            (void)src.skip();
            return fail(invalid_value(found_map(), words::kSingleKeyMap));
        }
    }
    return {};
}

template <class Src>
bool string_ahead(Src& src) {
    if constexpr (Src::kText) {
        // A failed peek counts as no string, which sends the caller on to expect_single, where the
        // error for the end of the input is made.
        auto p = src.peek_token();
        return p && *p == '"';
    } else {
        return src.ahead_string();
    }
}

}  // namespace detail

// An enumeration in either form: "name" or {"name": null}.
template <class Src, class E>
    requires IsTwoFormEnum<E>
Result<void> read_two_form_enum(Src& src, E& out) {
    // The plain name is tried first and shares its reader with ordinary enumerations; only the
    // object form is handled below.
    if (detail::string_ahead(src)) return read_enum(src, out);
    if (auto s = detail::expect_single(src); !s) return s;
    auto c = src.begin_object(words::kMap);
    if (!c) return std::unexpected(c.error());
    auto idx = detail::key_head(src, *c, Enum<E>::names);
    // From here on the object is open, so each failure leaves through finish instead of returning
    // directly.
    if (!idx) return src.finish(*c, std::unexpected(idx.error()));
    auto null = src.take_null();
    if (!null) return src.finish(*c, std::unexpected(null.error()));
    if (!*null) return src.finish(*c, std::unexpected(src.invalid_type_here(words::kUnit)));
    out = static_cast<E>(*idx);
    return detail::close_single(src, *c, {});
}

// An externally tagged union: {"name": body}, the body read as the variant's
// record. A bare name is no value of it.
template <class Src, class U>
    requires IsExternal<U>
Result<void> read_external(Src& src, U& out) {
    const auto& names = External<U>::names;
    // This branch never succeeds. A string that names no variant gets the unknown-variant error,
    // and one that does is told that a variant with a body was expected.
    if (detail::string_ahead(src)) {
        auto s = src.read_string(words::kVariantIdentifier);
        if (!s) return std::unexpected(s.error());
        auto idx = detail::name_index(src, *s, names);
        if (!idx) return std::unexpected(idx.error());
        Error e{invalid_type(words::kUnitVariant, words::kStructVariant), false};
        src.fix(e);
        return std::unexpected(std::move(e));
    }
    if (auto s = detail::expect_single(src); !s) return s;
    auto c = src.begin_object(words::kMap);
    if (!c) return std::unexpected(c.error());
    auto idx = detail::key_head(src, *c, names);
    if (!idx) return src.finish(*c, std::unexpected(idx.error()));
    auto& alts = detail::alternatives(out);
    using V = std::remove_cvref_t<decltype(alts)>;
    Result<void> br;
    // The same selection as in read_union, but the body is read directly from the source without
    // buffering, because the name comes before it. out changes only if the body was read in full.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((*idx == I ? (br = [&] {
            std::variant_alternative_t<I, V> alt{};
            auto e = read(src, alt);
            if (e) alts.template emplace<I>(std::move(alt));
            return e;
        }(), true) : false) || ...);
    }(std::make_index_sequence<std::variant_size_v<V>>{});
    // Closing comes after the body, and br goes along so that an error in the body is the one
    // reported.
    return detail::close_single(src, *c, std::move(br));
}

// The enumeration named by a text, compared byte for byte; the
// unknown-variant error otherwise.
template <class E>
    requires IsEnum<E>
Result<E> enum_from_name(std::string_view name) {
    const auto& names = Enum<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<E>(i);
    return fail(unknown_variant(name, names.data(), names.size()));
}

// The order of the branches matters where types overlap: bool is also an integral type and must
// come before the integers, and a two-form enumeration must come before the plain one. A new kind
// of type needs a branch here and one in to_value.
template <class Src, class T>
Result<void> read(Src& src, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        auto s = src.read_string(words::kString);
        if (!s) return std::unexpected(s.error());
        out = std::move(*s);
        return {};
    } else if constexpr (std::is_same_v<T, bool>) {
        auto b = src.read_bool(words::kBoolean);
        if (!b) return std::unexpected(b.error());
        out = *b;
        return {};
    } else if constexpr (std::is_floating_point_v<T>) {
        return detail::read_float(src, out);
    } else if constexpr (std::is_integral_v<T>) {
        return detail::read_integer(src, out);
    } else if constexpr (std::is_same_v<T, Value>) {
        auto v = src.read_value();
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return {};
    } else if constexpr (std::is_same_v<T, Object>) {
        return detail::read_object(src, out);
    } else if constexpr (is_optional<T>::value) {
        // Reached for optionals that are not record members, such as the elements of a list, where
        // a null then becomes an empty element.
        return detail::read_member(src, out, Presence::optional);
    } else if constexpr (is_vector<T>::value) {
        return detail::read_list(src, out);
    } else if constexpr (is_tuple<T>::value) {
        return detail::read_tuple(src, out);
    } else if constexpr (is_std_array<T>::value) {
        return detail::read_fixed(src, out);
    } else if constexpr (is_number_map<T>::value) {
        return detail::read_number_map(src, out);
    } else if constexpr (IsExternal<T>) {
        return read_external(src, out);
    } else if constexpr (IsUnion<T>) {
        return read_union(src, out);
    } else if constexpr (IsRecord<T>) {
        return read_record(src, out);
    } else if constexpr (IsTwoFormEnum<T>) {
        return read_two_form_enum(src, out);
    } else if constexpr (IsEnum<T>) {
        return read_enum(src, out);
    } else {
        // The condition depends on T, so it fails only when read is instantiated for an
        // unsupported type, not when the template is merely parsed.
        static_assert(sizeof(T) == 0, "no JSON reader for this type");
    }
}

// Entry points.
template <class T>
Result<T> from_text(std::string_view text) {
    TextReader src(text);
    T out{};
    if (auto r = read(src, out); !r) {
        Error e = r.error();
        // A last chance for an error that came up without a position to receive one from the text
        // reader.
        src.fix(e);
        return std::unexpected(std::move(e));
    }
    // The text must hold one value and no more: for an integer, "1 2" reads the 1 and is then
    // refused here.
    if (auto e = src.end_of_input(); !e) return std::unexpected(e.error());
    return out;
}

template <class T>
Result<T> from_value(Value v) {
    // The source works on this function's own v, which lives until the read is done, so whatever
    // it does to the tree does not reach an object the caller copied in.
    ValueSource src(v);
    T out{};
    if (auto r = read(src, out); !r) return std::unexpected(r.error());
    return out;
}

template <class T>
Result<T> from_content(Content c) {
    ContentSource src(c);
    T out{};
    if (auto r = read(src, out); !r) return std::unexpected(r.error());
    return out;
}

// Writing: records become objects with their keys in declaration order.
template <class T>
Value to_value(const T& v);

namespace detail {
// Walks the table and not the object, so the output order is that of the rows. A return inside the
// lambda drops only the current field, and the fold goes on with the next one.
template <class R>
Value record_to_value(const R& r) {
    Object o;
    o.reserve(field_count<R>());
    for_each_field<R>([&](const auto& fd) {
        const auto& m = r.*(fd.member);
        using M = std::remove_cvref_t<decltype(m)>;
        if constexpr (is_optional<M>::value) {
            if (!m) {
                // Both omit and omit_empty leave out an optional that holds nothing.
                if (fd.when_none == WhenNone::write_null) o.push_unique(std::string(fd.key), Value());
                return;
            }
        }
        // Applies to members that are themselves vectors. An optional holding an empty vector is
        // present and is written as an empty list, and a plain vector marked omit is written even
        // when empty.
        if constexpr (is_vector<M>::value) {
            if (fd.when_none == WhenNone::omit_empty && m.empty()) return;
        }
        o.push_unique(std::string(fd.key), json::to_value(m));
    });
    return Value(std::move(o));
}
}  // namespace detail

// The counterpart of read, with the same need for order: bool is handled before the integers, or
// it would be written as a number. Aliases, array forms and index tags are accepted on reading but
// not produced here.
template <class T>
Value to_value(const T& v) {
    if constexpr (std::is_same_v<T, Value>) {
        return v;
    } else if constexpr (std::is_same_v<T, Object>) {
        return Value(v);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) {
        return Value(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        // A 32-bit float is widened exactly; a value that is not finite is null.
        const double d = static_cast<double>(v);
        return std::isfinite(d) ? Value(d) : Value();
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return Value(Number::from_i64(v));
    } else if constexpr (std::is_integral_v<T>) {
        return Value(Number::from_u64(v));
    } else if constexpr (is_optional<T>::value) {
        // Writes null for none. Leaving the key out instead is possible only in record_to_value,
        // which handles an empty optional member before it calls this.
        return v ? to_value(*v) : Value();
    } else if constexpr (is_vector<T>::value) {
        Array a;
        a.reserve(v.size());
        for (const auto& e : v) a.push_back(to_value(e));
        return Value(std::move(a));
    } else if constexpr (is_tuple<T>::value) {
        Array a;
        std::apply([&](const auto&... e) { (a.push_back(to_value(e)), ...); }, v);
        return Value(std::move(a));
    } else if constexpr (is_std_array<T>::value) {
        Array a;
        a.reserve(v.size());
        for (const auto& e : v) a.push_back(to_value(e));
        return Value(std::move(a));
    } else if constexpr (is_number_map<T>::value) {
        Object o;
        o.reserve(v.size());
        // Keys come out in the map's numeric order, not in text order: 2 is written before 10.
        for (const auto& [k, x] : v) o.push_unique(std::to_string(k), to_value(x));
        return Value(std::move(o));
    } else if constexpr (IsExternal<T>) {
        // Yields an object with one entry, the form read_external takes; index() serves as the
        // position in names, so names must follow the order of the alternatives.
        Object o;
        const auto& alts = detail::alternatives(v);
        std::visit(
            [&](const auto& alt) { o.push_unique(std::string(External<T>::names[alts.index()]), to_value(alt)); },
            alts);
        return Value(std::move(o));
    } else if constexpr (IsEnum<T>) {
        // A two-form enumeration also lands here and is written as the bare name, one of the two
        // forms its reader accepts. The value must lie within names, since it is used as an index
        // without a test.
        return Value(std::string(Enum<T>::names[static_cast<std::size_t>(v)]));
    } else if constexpr (IsUnion<T>) {
        // The tag first, then the variant's own fields.
        Object o;
        const auto& alts = detail::alternatives(v);
        o.push_unique(std::string(Union<T>::tag), Value(std::string(Union<T>::names[alts.index()])));
        std::visit(
            [&](const auto& alt) {
                using A = std::remove_cvref_t<decltype(alt)>;
                // For a unit variant the object holds the tag alone. Other variants are first
                // written as a value of their own, and the entries are then moved up beside the
                // tag, the flat layout that read_union expects.
                if constexpr (!IsUnit<A>) {
                    Value body = to_value(alt);
                    if (body.is_object())
                        for (auto& [k, x] : body.as_object()) o.set(std::move(k), std::move(x));
                }
            },
            alts);
        return Value(std::move(o));
    } else if constexpr (IsRecord<T>) {
        return detail::record_to_value(v);
    } else {
        static_assert(sizeof(T) == 0, "no JSON writer for this type");
    }
}

}  // namespace json
