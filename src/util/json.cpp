/*
 * Turns JSON text into values with sorted or ordered members, measures a text without building it,
 * writes values back and reads typed members out of objects. Each reader passes its text through
 * `refused_outright` before the nlohmann library sees it. The lenient readers let the library
 * build the value, while the strict reader and the outline feed the library's parse events to
 * `StrictBuilder` and `OutlineCounter`. Library failures come back as an `Error` whose text
 * `parse_failure` has shortened. The calls share no state: a builder or counter lives for one
 * parse.
 */
#include "util/json.h"

#include <set>
#include <vector>

#include "util/utf8.h"

namespace kavro {
namespace {

std::string too_deep_text() {
    return "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

// The library's messages quote the token it stopped at, which may be the whole input, and may
// hold the very bytes that were not UTF-8: an error text travels on in JSON answers.
Error parse_failure(std::string_view what) {
    return Error{quoted_excerpt(what)};
}

// What every reader refuses before the library sees the text. The library stops at a NUL byte as
// at the end of the text, so "{}\0anything" would read as "{}"; no JSON text holds one (inside a
// string it must be escaped).
std::optional<Error> refused_outright(std::string_view text) {
    // The position is counted from one: for "{}" followed by a NUL, `nul` is 2 and the message
    // names byte 3.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return Error{"parse error at byte " + std::to_string(nul + 1) + ": a NUL byte is not JSON text"};
    // The depth is checked on the raw text because later work recurses once per level, as
    // `convert_json` does, and a deep enough value would exhaust the stack.
    if (nests_deeper_than(text, kMaxJsonDepth)) return Error{too_deep_text()};
    return std::nullopt;
}

template <class J>
Result<J> parse_lenient(std::string_view text) {
    if (auto refused = refused_outright(text)) return std::move(*refused);
    try {
        return J::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        return parse_failure(e.what());
    }
}

// Builds an ordered value from SAX events, refusing what the options forbid.
class StrictBuilder {
  public:
    using number_integer_t = OrderedJson::number_integer_t;
    using number_unsigned_t = OrderedJson::number_unsigned_t;
    using number_float_t = OrderedJson::number_float_t;
    using string_t = OrderedJson::string_t;
    using binary_t = OrderedJson::binary_t;

    explicit StrictBuilder(StrictJsonOptions options) : options_(options) {}

    // A handler that returns false ends the parse and makes `sax_parse` return false, so whoever
    // returns false records the reason in `error_` first.
    bool null() { return put(OrderedJson(nullptr)); }
    bool boolean(bool v) { return put(OrderedJson(v)); }
    bool number_integer(number_integer_t v) { return put(OrderedJson(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(OrderedJson(v)); }
    // The form of the token decides, not its value: with `integers_only` even 1.0 and 1e3 are
    // refused. The library also reports integers too large for 64 bits here, such as
    // 18446744073709551616. `text` is the number as it was written.
    bool number_float(number_float_t v, const string_t& text) {
        if (options_.integers_only) return refuse("number is not an integer: " + text);
        return put(OrderedJson(v));
    }
    bool string(string_t& v) { return put(OrderedJson(std::move(v))); }
    bool binary(binary_t&) { return refuse("binary values are not JSON"); }

    // `put` places the empty object in its parent and leaves its address in `last_`; the new frame
    // takes that address, so the members that follow are written straight into the final tree.
    bool start_object(std::size_t) {
        if (!put(OrderedJson::object())) return false;
        frames_.push_back(Frame{last_, {}, {}});
        return true;
    }
    bool key(string_t& k) {
        Frame& f = frames_.back();
        // The set belongs to one object, so {"a":{"a":1}} passes and {"a":1,"a":2} is refused.
        // `insert` copies the key, which leaves `k` whole for the message and for the move below.
        // Without the option nothing is inserted.
        if (options_.reject_duplicate_keys && !f.keys.insert(k).second)
            return refuse("duplicate key \"" + k + "\"");
        // The key waits here until the event of its value reaches `put`.
        f.pending_key = std::move(k);
        return true;
    }
    bool end_object() {
        // The finished object already sits in its parent; only the bookkeeping goes.
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (!put(OrderedJson::array())) return false;
        frames_.push_back(Frame{last_, {}, {}});
        return true;
    }
    bool end_array() {
        frames_.pop_back();
        return true;
    }
    // Returns false instead of throwing, so a syntax error reaches `parse_json_strict` as a failed
    // parse with its text in `error_`.
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
        if (error_.empty()) error_ = ex.what();
        return false;
    }

    // Complete only when the parse succeeded; after a failure it may hold the part built so far.
    OrderedJson root;
    std::string error_;

  private:
    struct Frame {
        // Points into the parent's storage, which may move when the parent grows. Only the
        // innermost open container grows, so the address holds for as long as this frame is open.
        OrderedJson* value;
        std::set<std::string> keys;
        std::string pending_key;
    };

    // Stores a value where the parse stands: as the root, at the end of the open array, or under
    // the pending key. For {"a":[1]}, the object becomes the root, the array goes under "a" and
    // gets a frame of its own, and 1 is appended to that array.
    bool put(OrderedJson v) {
        if (frames_.empty()) {
            root = std::move(v);
            last_ = &root;
            return true;
        }
        Frame& f = frames_.back();
        if (f.value->is_array()) {
            f.value->push_back(std::move(v));
            last_ = &f.value->back();
        } else {
            // `operator[]` finds an existing member or adds one. When duplicates are allowed, the
            // last value therefore wins in the place of the first: {"a":1,"b":2,"a":3} gives a =
            // 3, then b = 2.
            auto& slot = (*f.value)[f.pending_key];
            slot = std::move(v);
            last_ = &slot;
        }
        return true;
    }
    bool refuse(std::string why) {
        error_ = std::move(why);
        return false;
    }

    StrictJsonOptions options_;
    std::vector<Frame> frames_;
    // The value stored last. It is read only right after a `put`, before a later value can move
    // it.
    OrderedJson* last_ = nullptr;
};

// Counts the values of the text and the elements of an array at its top; builds nothing.
class OutlineCounter {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(number_integer_t) { return value(); }
    bool number_unsigned(number_unsigned_t) { return value(); }
    bool number_float(number_float_t, const string_t&) { return value(); }
    bool string(string_t&) { return value(); }
    bool binary(binary_t&) { return value(); }
    bool start_object(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(true); }
    bool end_array() { return close(); }
    // A key is not a value and is not counted.
    bool key(string_t&) { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
        error = ex.what();
        return false;
    }

    bool top_is_array = false;
    std::size_t elements = 0;
    std::size_t values = 0;
    std::string error;

  private:
    // Depth 1 is directly inside the outermost container. For [1,[2,3]] this counts five values,
    // the two arrays included, and two elements.
    bool value() {
        ++values;
        if (depth_ == 1) ++elements;
        return true;
    }
    bool open(bool array) {
        if (depth_ == 0) top_is_array = array;
        // Counted before the depth rises, so that a container belongs to the level it stands in;
        // the other way round, the outermost array would count as an element of itself.
        value();
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
};

// The strict handler makes `dump` throw on a string that is not UTF-8, and the caller gets an
// error instead of altered text. A negative indent writes a single line.
template <class J>
Result<std::string> dump_checked(const J& value, int indent) {
    try {
        return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

// The pointer leads into `object` and holds only while that value lives unchanged. Null stands
// both for a missing key and for a value that is not an object.
template <class J>
const J* member(const J& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string quoted_excerpt(std::string_view raw) {
    // A character takes at most four bytes of the value, so the quote never reaches past the first
    // (kMaxQuotedCharacters + 1) * 4: the rest is not decoded, however long the value.
    std::string text = utf8_lossy(raw.substr(0, (kMaxQuotedCharacters + 1) * 4));
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so only first bytes are counted: "é",
        // two bytes long, counts once.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Reached only when one character more than allowed begins at `i`. Cutting there splits no
        // character, and a text of exactly the allowed length gets no ellipsis.
        if (seen == kMaxQuotedCharacters) {
            text.resize(i);
            return text + "…";
        }
        ++seen;
    }
    return text;
}

// Counts open brackets of both kinds together without matching them, which is left to the parser.
// With a limit of 2, "[[1]]" passes and "[[[" is refused at its third bracket.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string and brackets behind it are still taken as text.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > limit) return true;
                break;
            case ']':
            case '}':
                // A stray closing bracket must not wrap the unsigned depth round to a huge number.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return false;
}

namespace {

// The UTF-16 code unit that the six characters at `at` escape, if they are a \u escape.
std::optional<unsigned> escaped_unit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const char c = text[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        unit = unit * 16 + digit;
    }
    return unit;
}

bool is_high_half(unsigned unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_half(unsigned unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

// Replaces each half of a surrogate pair that lacks its partner, which the library would refuse to
// parse. The replacement is six characters like the escape it covers, so the text keeps its length
// and `at` stays right.
void mend_lone_surrogate_escapes(std::string& text) {
    // Outside strings JSON text holds no backslash, so every backslash begins an escape; stepping
    // over each whole escape keeps an escaped backslash followed by the letters "ud800" as it is.
    for (std::size_t at = text.find('\\'); at != std::string::npos; at = text.find('\\', at)) {
        const auto unit = escaped_unit(text, at);
        if (!unit) {
            at += 2;
            continue;
        }
        if (is_high_half(*unit)) {
            const auto next = escaped_unit(text, at + 6);
            if (next && is_low_half(*next)) {
                at += 12;
                continue;
            }
        }
        // A low half seen here is alone, since one that follows a high half was stepped over
        // together with it.
        if (is_high_half(*unit) || is_low_half(*unit)) text.replace(at, 6, "\\ufffd");
        at += 6;
    }
}

Result<Json> parse_json(std::string_view text) {
    return parse_lenient<Json>(text);
}
Result<OrderedJson> parse_ordered_json(std::string_view text) {
    return parse_lenient<OrderedJson>(text);
}

Result<OrderedJson> parse_json_strict(std::string_view text, StrictJsonOptions options) {
    if (auto refused = refused_outright(text)) return std::move(*refused);
    StrictBuilder builder(options);
    bool ok = false;
    try {
        ok = OrderedJson::sax_parse(text.begin(), text.end(), &builder);
    } catch (const nlohmann::json::exception& e) {
        return parse_failure(e.what());
    }
    // The builder's own refusals and the library's syntax errors both arrive here through
    // `error_`.
    if (!ok) return parse_failure(builder.error_.empty() ? std::string("invalid JSON") : builder.error_);
    return std::move(builder.root);
}

Result<JsonOutline> outline_json(std::string_view text) {
    if (auto refused = refused_outright(text)) return std::move(*refused);
    OutlineCounter counter;
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &counter);
    } catch (const nlohmann::json::exception& e) {
        return parse_failure(e.what());
    }
    if (!ok) return parse_failure(counter.error.empty() ? std::string("invalid JSON") : counter.error);
    JsonOutline outline;
    outline.values = counter.values;
    // An object's members are counted in `elements` too, so the count is passed on only for an
    // array: {"a":1,"b":2} reports three values and no element count.
    if (counter.top_is_array) outline.array_elements = counter.elements;
    return outline;
}

// The replacing handler writes U+FFFD for bytes that are not UTF-8, so such a string does not make
// the dump throw. Other characters beyond ASCII are written as they are, not escaped.
std::string dump_pretty(const Json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump_pretty(const OrderedJson& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump_compact(const OrderedJson& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
Result<std::string> try_dump(const Json& value, int indent) {
    return dump_checked(value, indent);
}
Result<std::string> try_dump(const OrderedJson& value, int indent) {
    return dump_checked(value, indent);
}

namespace {

// The same value in the other kind of object: member order kept (ordered) or by key (sorted).
template <class To, class From>
To convert_json(const From& value) {
    // Signed and unsigned integers are copied through their own types, so numbers above INT64_MAX
    // stay exact.
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            To out = To::object();
            // Members are added in the source's order. From a sorted value that is the order of
            // the keys; an order lost in `to_sorted` does not come back.
            for (auto it = value.begin(); it != value.end(); ++it)
                out[it.key()] = convert_json<To>(it.value());
            return out;
        }
        case nlohmann::json::value_t::array: {
            To out = To::array();
            for (const auto& v : value) out.push_back(convert_json<To>(v));
            return out;
        }
        case nlohmann::json::value_t::string:
            return value.template get<std::string>();
        case nlohmann::json::value_t::boolean:
            return value.template get<bool>();
        case nlohmann::json::value_t::number_integer:
            return value.template get<std::int64_t>();
        case nlohmann::json::value_t::number_unsigned:
            return value.template get<std::uint64_t>();
        case nlohmann::json::value_t::number_float:
            return value.template get<double>();
        // Null ends here, and so does any kind JSON text cannot express, such as binary.
        default:
            return nullptr;
    }
}

}  // namespace

Json to_sorted(const OrderedJson& value) {
    return convert_json<Json>(value);
}

OrderedJson to_ordered(const Json& value) {
    return convert_json<OrderedJson>(value);
}

// An empty result does not tell a missing key from a value of another type; nothing is converted.
std::optional<std::string> get_string(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}
std::optional<bool> get_bool(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}
std::optional<std::int64_t> get_int(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v) return std::nullopt;
    // Must come first, because the library's `is_number_integer` is true for unsigned numbers as
    // well: 18446744073709551615 would otherwise be read as -1. The largest value accepted is
    // 9223372036854775807. A float such as 1.0 gives no result.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}
std::optional<std::uint64_t> get_uint(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // Only signed storage is left here. A negative number is turned away, as the cast would make
    // -1 the largest unsigned value.
    if (v->is_number_integer()) {
        auto i = v->get<std::int64_t>();
        if (i < 0) return std::nullopt;
        return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

}  // namespace kavro
