#include "app/base/ordered_json.h"

#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pyxol {

namespace {

// SAX handler that builds the value. Small objects are scanned for a repeated key; larger ones
// get a hash index, built the first time they pass the threshold. An object's members are
// gathered with keys that can move and put in place when it closes: the ordered object's own
// members hold constant keys, so every time its storage grew it would copy each value whole.
class OrderedJsonBuilder {
public:
    using Json = nlohmann::ordered_json;

    explicit OrderedJsonBuilder(const std::function<bool()>& cancelled) : _cancelled(cancelled) {}

    bool null() { return place(Json(nullptr)) != nullptr; }
    bool boolean(bool value) { return place(Json(value)) != nullptr; }
    bool number_integer(Json::number_integer_t value) { return place(Json(value)) != nullptr; }
    bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)) != nullptr; }
    bool number_float(Json::number_float_t value, const std::string&) {
        // A number too large for a double is refused, as the plain decoder refuses it.
        return std::isfinite(value) && place(Json(value)) != nullptr;
    }
    bool string(std::string& value) { return place(Json(std::move(value))) != nullptr; }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool key(std::string& key) {
        _stack.back().key = std::move(key);
        return true;
    }
    bool end_object() {
        Frame& frame = _stack.back();
        auto& members = frame.container->get_ref<Json::object_t&>();
        members.reserve(frame.members.size());
        for (auto& [key, value] : frame.members) {
            static_cast<Json::object_t::Container&>(members).emplace_back(std::move(key),
                                                                          std::move(value));
        }
        _stack.pop_back();
        return true;
    }
    bool end_array() {
        _stack.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    Json& result() { return _root; }

private:
    using Members = std::vector<std::pair<std::string, Json>>;
    static constexpr std::size_t indexFrom = 16;
    static constexpr std::uint32_t checkEvery = 4096;

    // An open container. An open object's members wait in `members`; the containers open inside
    // it live there, and stay put because an object only grows while nothing inside it is open.
    struct Frame {
        Json* container;
        std::string key;
        Members members;
        std::unordered_map<std::string, std::size_t> index;
    };

    bool open(Json&& container) {
        Json* slot = place(std::move(container));
        if (!slot)
            return false;
        _stack.push_back(Frame{slot, {}, {}, {}});
        return true;
    }

    bool stillWanted() {
        if (!_cancelled || ++_events % checkEvery != 0)
            return true;
        return !_cancelled();
    }

    // Puts a value where the parser is; returns where it now lives. Containers only grow at the
    // innermost open level, so the addresses of the open ones stay valid.
    Json* place(Json&& value) {
        if (!stillWanted())
            return nullptr;
        if (_stack.empty()) {
            _root = std::move(value);
            return &_root;
        }
        Frame& frame = _stack.back();
        if (frame.container->is_array()) {
            frame.container->push_back(std::move(value));
            return &frame.container->back();
        }
        Members& members = frame.members;
        std::optional<std::size_t> existing;
        if (members.size() < indexFrom) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (members[i].first == frame.key)
                    existing = i;
            }
        } else {
            if (frame.index.empty()) {
                for (std::size_t i = 0; i < members.size(); ++i)
                    frame.index.emplace(members[i].first, i);
            }
            if (const auto it = frame.index.find(frame.key); it != frame.index.end()) {
                existing = it->second;
            } else {
                frame.index.emplace(frame.key, members.size());
            }
        }
        if (existing) {
            members[*existing].second = std::move(value);
            return &members[*existing].second;
        }
        members.emplace_back(std::move(frame.key), std::move(value));
        return &members.back().second;
    }

    const std::function<bool()>& _cancelled;
    std::uint32_t _events = 0;
    Json _root;
    // A deque never moves the frames it holds, so pointers into their members stay valid.
    std::deque<Frame> _stack;
};

}  // namespace

std::optional<nlohmann::ordered_json> decodeOrderedJson(std::string_view text,
                                                        const std::function<bool()>& cancelled) {
    OrderedJsonBuilder builder(cancelled);
    bool decoded = false;
    try {
        decoded = nlohmann::ordered_json::sax_parse(text, &builder);
    } catch (const std::exception&) {
        decoded = false;
    }
    if (!decoded)
        return std::nullopt;
    return std::move(builder.result());
}

}  // namespace pyxol
