/*
 * Reads selected groups out of a geosite or geoip buffer by walking its protocol-buffer fields
 * directly. The nesting is list, entry, then domain or address, and each level gets its own reader
 * over a slice of the same buffer, so nothing is copied until a text is produced. Wanted names are
 * indexed by code first; an entry whose code is not in the index is dropped, and otherwise each
 * item is added to the lists of the names it satisfies. The first error ends the whole run, and
 * the result then carries only the error code, no partial groups. The background variant runs the
 * same decoding on a worker and hands any exception back to the awaiting coroutine.
 */
#include "app/services/geo_groups.h"

#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <unordered_map>

#include <qcoro/qcorofuture.h>

#include "app/base/utf8.h"

namespace pyxol {

namespace {

// Protocol-buffer wire types.
constexpr int wireVarint = 0;
constexpr int wireFixed64 = 1;
constexpr int wireLength = 2;
constexpr int wireFixed32 = 5;

// Callers reuse one Field for a whole loop, and next() fills only the member that fits the wire
// type. The other one may still hold an earlier field's value, so check `wire` before using
// either. `bytes` points into the buffer and does not own it.
struct Field {
    std::uint64_t number = 0;
    int wire = 0;
    std::uint64_t varint = 0;  // wire type 0
    std::string_view bytes;    // wire type 2
};

// Reads the fields of one message slice in order. Every length is checked against the slice
// before anything is read, so a hostile length can neither reach past the buffer nor make us
// allocate for it.
class FieldReader {
public:
    explicit FieldReader(std::string_view slice)
        : _p(reinterpret_cast<const unsigned char*>(slice.data())), _end(_p + slice.size()) {}

    // False at the end of the slice or on an error (then `error()` is set).
    bool next(Field& field) {
        // An error is sticky, and loops end the same way on an error as at the end of the slice,
        // so callers must look at error() after the loop.
        if (_p == _end || _error)
            return false;
        std::uint64_t tag = 0;
        if (!varint(tag))
            return false;
        // The low three bits are the wire type, the rest the field number: tag 0x12 is field 2
        // with wire type 2.
        field.number = tag >> 3;
        field.wire = static_cast<int>(tag & 7);
        if (field.number == 0)
            return fail("invalid_geodata_field");
        switch (field.wire) {
            case wireVarint:
                return varint(field.varint);
            // Fixed-size values are stepped over unread; the caller sees only the number and the
            // wire type.
            case wireFixed64:
                return skip(8);
            case wireFixed32:
                return skip(4);
            case wireLength: {
                std::uint64_t length = 0;
                if (!varint(length))
                    return false;
                // Compares with the bytes left instead of advancing the pointer first, which could
                // overflow for a huge length.
                if (length > static_cast<std::uint64_t>(_end - _p)) {
                    return fail("invalid_geodata_length");
                }
                field.bytes = std::string_view(reinterpret_cast<const char*>(_p),
                                               static_cast<std::size_t>(length));
                _p += length;
                return true;
            }
            // Wire types 3, 4, 6 and 7 give no size here, so the start of the next field could not
            // be found.
            default:
                return fail("unsupported_geodata_wire");
        }
    }

    const char* error() const { return _error; }

private:
    // Seven bits per byte, lowest first, with the high bit saying that more follow: 0xAC 0x02 is
    // 44 + (2 << 7) = 300.
    bool varint(std::uint64_t& out) {
        out = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (_p == _end)
                return fail("invalid_geodata_varint");
            const std::uint64_t byte = *_p++;
            // The tenth byte may only carry the one bit left of 64.
            if (shift == 63 && byte > 1)
                return fail("invalid_geodata_varint");
            out |= (byte & 0x7f) << shift;
            if (!(byte & 0x80))
                return true;
        }
        return fail("invalid_geodata_varint");
    }

    bool skip(std::size_t count) {
        if (static_cast<std::size_t>(_end - _p) < count)
            return fail("invalid_geodata_fixed");
        _p += count;
        return true;
    }

    bool fail(const char* code) {
        _error = code;
        return false;
    }

    // Must stay declared before `_end`, whose initialiser reads it.
    const unsigned char* _p;
    const unsigned char* _end;
    const char* _error = nullptr;
};

struct Condition {
    bool present;  // false: "!attribute", the attribute must be absent
    std::string attribute;
};

// `name` points into the caller's set of wanted names, which therefore has to outlive the decoder.
// All conditions must hold for an item to be taken.
struct WantedName {
    const std::string* name;
    std::vector<Condition> conditions;
};

// Touches A to Z only, so the result does not depend on the locale and the bytes of multi-byte
// UTF-8 characters stay intact.
std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Standard notation: dotted quad, or RFC 5952 for IPv6 (lower case, the longest run of two or
// more zero groups as "::", IPv4-mapped addresses with a dotted tail).
std::string addressText(std::string_view raw) {
    // Unsigned, so that a byte of 192 prints as 192 and not as a negative number. `raw` must hold
    // 4 or 16 bytes, which address() has checked.
    const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
    char buffer[64];
    if (raw.size() == 4) {
        std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        return buffer;
    }
    unsigned groups[8];
    // Network byte order: 0x20 0x01 becomes group 0x2001.
    for (int i = 0; i < 8; ++i)
        groups[i] = (b[2 * i] << 8) | b[2 * i + 1];
    const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                        groups[4] == 0 && groups[5] == 0xffff;
    if (mapped) {
        std::snprintf(buffer, sizeof buffer, "::ffff:%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
        return buffer;
    }
    // Starting at length 1 leaves a single zero group written as "0", and the strict comparison
    // below keeps the first of two equally long runs. With no such run bestStart stays -1 and no
    // "::" is written.
    int bestStart = -1, bestLength = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0)
            ++j;
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    std::string out;
    // For 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5: "::" is written there, i jumps
    // to 6 and the loop goes on with 7, giving "2001:db8::1".
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            i += bestLength - 1;
            continue;
        }
        // No separator at the very start or right after "::", which already ends in a colon.
        if (!out.empty() && out.back() != ':')
            out += ':';
        std::snprintf(buffer, sizeof buffer, "%x", groups[i]);
        out += buffer;
    }
    return out;
}

// Good for one run: the item count and the groups build up in members, and run() moves the groups
// out.
class GeoDecoder {
public:
    GeoDecoder(bool isSites, const std::set<std::string>& wanted) : _isSites(isSites) {
        for (const std::string& name : wanted) {
            const std::size_t at = name.find('@');
            WantedName entry{&name, {}};
            // "cn@!ads" is filed under "cn" with the condition that "ads" is absent. A name
            // without "@" skips the loop, and substr() then takes it whole.
            std::size_t start = at;
            while (start != std::string::npos) {
                const std::size_t next = name.find('@', start + 1);
                std::string_view word(name.data() + start + 1,
                                      (next == std::string::npos ? name.size() : next) - start - 1);
                const bool negated = !word.empty() && word.front() == '!';
                if (negated)
                    word.remove_prefix(1);
                entry.conditions.push_back({!negated, std::string(word)});
                start = next;
            }
            // Several names can share a code, such as "cn" and "cn@ads"; they are then served in
            // one pass over the entry.
            _byCode[name.substr(0, at)].push_back(std::move(entry));
        }
    }

    GeoGroups run(std::string_view bytes, const std::set<std::string>& wanted) {
        FieldReader list(bytes);
        Field field;
        while (list.next(field)) {
            if (field.number != 1 || field.wire != wireLength)
                continue;
            if (!entry(field.bytes))
                return failed();
        }
        if (list.error())
            return failed(list.error());
        // entry() creates the list as soon as the code is found, so a group whose conditions
        // matched no item is present and empty; only a code absent from the file counts as
        // missing.
        for (const std::string& name : wanted) {
            if (!_result.groups.contains(name))
                return failed("geodata_group_missing");
        }
        return std::move(_result);
    }

private:
    bool entry(std::string_view slice) {
        // The code first: most entries of a large file are not wanted and are skipped whole.
        std::string_view code;
        bool hasCode = false;
        FieldReader scan(slice);
        Field field;
        while (scan.next(field)) {
            // Stops at the first field 1. If that is not a length-delimited text, the entry is
            // treated as having no code and skipped.
            if (field.number == 1) {
                hasCode = field.wire == wireLength;
                code = field.bytes;
                break;
            }
        }
        if (scan.error())
            return fail(scan.error());
        if (!hasCode)
            return true;
        // The file's code is lowered before the lookup, so "CN" in the file finds a wanted "cn";
        // the wanted names are used as given.
        const auto served = _byCode.find(lowerAscii(code));
        if (served == _byCode.end())
            return true;
        // Runs parallel to served->second, and domain() relies on the equal indexes. The pointers
        // stay valid while more groups are added because std::map does not move its values.
        std::vector<std::vector<std::string>*> lists;
        for (const WantedName& name : served->second)
            lists.push_back(&_result.groups[*name.name]);

        // Starts over from the beginning of the slice, since items may come before the code.
        FieldReader reader(slice);
        while (reader.next(field)) {
            // A reversed entry stands for every address outside its list, which a plain list of
            // texts cannot express. If the flag comes after some addresses, failed() discards
            // those already collected.
            if (!_isSites && field.number == 3 && field.wire == wireVarint && field.varint == 1) {
                return fail("unsupported_reverse_geoip");
            }
            if (field.number != 2)
                continue;
            // Counted across all entries of the file and before decoding: item 500,000 still
            // passes, the next one fails. An item counts once however many names take it.
            if (++_items > maxGeodataItems)
                return fail("geodata_expansion_limit");
            if (field.wire != wireLength) {
                return fail(_isSites ? "invalid_geosite_domain" : "invalid_geoip_cidr");
            }
            const bool ok =
                _isSites ? domain(field.bytes, served->second, lists) : address(field.bytes, lists);
            if (!ok)
                return false;
        }
        if (reader.error())
            return fail(reader.error());
        return true;
    }

    bool domain(std::string_view slice, const std::vector<WantedName>& names,
                const std::vector<std::vector<std::string>*>& lists) {
        // Protocol buffers may leave a zero value off the wire, so a missing type means 0, the
        // "keyword:" kind.
        std::uint64_t type = 0;
        std::optional<std::string_view> value;
        std::vector<std::string> attributes;
        FieldReader reader(slice);
        Field field;
        while (reader.next(field)) {
            if (field.number == 1) {
                if (field.wire != wireVarint)
                    return fail("invalid_geosite_domain");
                type = field.varint;
            } else if (field.number == 2) {
                if (field.wire != wireLength)
                    return fail("invalid_geosite_domain");
                value = field.bytes;
            } else if (field.number == 3 && field.wire == wireLength) {
                // An attribute is a message of its own. Only its key, field 1, is read, and the
                // search stops there.
                FieldReader attribute(field.bytes);
                Field key;
                while (attribute.next(key)) {
                    if (key.number == 1 && key.wire == wireLength) {
                        attributes.push_back(lowerAscii(key.bytes));
                        break;
                    }
                }
                if (attribute.error())
                    return fail(attribute.error());
            }
        }
        if (reader.error())
            return fail(reader.error());
        static constexpr const char* kinds[] = {"keyword:", "regexp:", "domain:", "full:"};
        // An empty value is what a missing one looks like on the wire; as a keyword it would
        // match every name, so it is refused like a missing one.
        if (type > 3 || !value || value->empty() || !isValidUtf8(*value)) {
            return fail("invalid_geosite_domain");
        }
        std::string text = kinds[type];
        text += *value;
        // For a domain with the attribute "ads", "cn" and "cn@ads" take it and "cn@!ads" does not.
        // Names without conditions take every item.
        for (std::size_t i = 0; i < names.size(); ++i) {
            bool holds = true;
            for (const Condition& condition : names[i].conditions) {
                const bool has = std::find(attributes.begin(), attributes.end(),
                                           condition.attribute) != attributes.end();
                if (has != condition.present) {
                    holds = false;
                    break;
                }
            }
            if (holds)
                lists[i]->push_back(text);
        }
        return true;
    }

    bool address(std::string_view slice, const std::vector<std::vector<std::string>*>& lists) {
        std::string_view ip;
        // A prefix left off the wire stays 0 and gives "/0".
        std::uint64_t prefix = 0;
        FieldReader reader(slice);
        Field field;
        while (reader.next(field)) {
            if (field.number == 1) {
                if (field.wire != wireLength)
                    return fail("invalid_geoip_cidr");
                ip = field.bytes;
            } else if (field.number == 2) {
                if (field.wire != wireVarint)
                    return fail("invalid_geoip_cidr");
                prefix = field.varint;
            }
        }
        if (reader.error())
            return fail(reader.error());
        if ((ip.size() != 4 && ip.size() != 16) || prefix > 8 * ip.size()) {
            return fail("invalid_geoip_cidr");
        }
        const std::string text = addressText(ip) + "/" + std::to_string(prefix);
        for (std::vector<std::string>* list : lists)
            list->push_back(text);
        return true;
    }

    bool fail(const char* code) {
        _error = code;
        return false;
    }

    // Starts from a fresh result so that groups filled before the error do not get out. Without a
    // code it uses the one that entry() left in `_error`.
    GeoGroups failed(const char* code = nullptr) {
        GeoGroups result;
        result.error = code ? code : _error;
        return result;
    }

    bool _isSites;
    std::unordered_map<std::string, std::vector<WantedName>> _byCode;
    GeoGroups _result;
    std::size_t _items = 0;
    const char* _error = "";
};

}  // namespace

GeoGroups decodeGeoGroups(std::string_view bytes, bool isSites,
                          const std::set<std::string>& wanted) {
    return GeoDecoder(isSites, wanted).run(bytes, wanted);
}

// Parameters are taken by value because the coroutine suspends, and references to the caller's
// objects might not last until the worker is done.
QCoro::Task<GeoGroups> decodeGeoGroupsInBackground(QByteArray bytes, bool isSites,
                                                   std::set<std::string> wanted) {
    struct Outcome {
        GeoGroups groups;
        std::exception_ptr failure;  // only running out of memory; raised again on the caller
    };
    // A named future: g++ 12 mishandles a lambda temporary inside a co_await expression.
    QFuture<Outcome> running =
        QtConcurrent::run([bytes = std::move(bytes), isSites, wanted = std::move(wanted)]() {
            Outcome result;
            try {
                // The view points into the captured bytes, which live as long as the closure; the
                // groups hold their own strings and may outlive both.
                result.groups = decodeGeoGroups(
                    std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                    isSites, wanted);
            } catch (...) {
                // Carried back as a value so that the caller gets the original exception.
                result.failure = std::current_exception();
            }
            return result;
        });
    // Suspends the coroutine instead of blocking its thread while the worker runs.
    Outcome outcome = co_await std::move(running);
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
    co_return std::move(outcome.groups);
}

}  // namespace pyxol
