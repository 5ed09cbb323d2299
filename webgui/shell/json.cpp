/*
 * Turns JSON text into an ordered value and tells whether a value counts as true. The library's
 * SAX parser walks the text and calls a handler, which places each value as it arrives, so the
 * tree is built in one pass without temporary copies of subtrees. A key event picks the slot that
 * the next value fills, so the two must come in that order. A handler method that answers false
 * ends the parse, and the reason it left behind becomes the text of the thrown error.
 */
#include "webgui/shell/json.hpp"

#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ostrel {

bool truthy(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return false;
        case json::value_t::boolean: return v.get<bool>();
        case json::value_t::number_integer: return v.get<long long>() != 0;
        case json::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
        // NaN differs from 0.0, so it counts as true, as in Python.
        case json::value_t::number_float: return v.get<double>() != 0.0;
        case json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object: return !v.empty();
        // Binary values end here and are true even when empty.
        default: return true;
    }
}

namespace {

// Builds the value from the reader's events. Each open object or array is
// one frame; members go straight to the end of their object's list, and a
// key is looked up in an index of the object's keys (made once the object
// has more than a few), so no event costs more than a hash look-up.
class Builder {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    Builder(int max_depth, const std::function<bool()>& keep_going) : max_depth_(max_depth), keep_going_(keep_going) {}

    bool null() { return put(json(nullptr)) != nullptr; }
    bool boolean(bool v) { return put(json(v)) != nullptr; }
    bool number_integer(number_integer_t v) { return put(json(v)) != nullptr; }
    bool number_unsigned(number_unsigned_t v) { return put(json(v)) != nullptr; }
    bool number_float(number_float_t v, const string_t&) { return put(json(v)) != nullptr; }
    bool string(string_t& v) { return put(json(std::move(v))) != nullptr; }
    bool binary(binary_t& v) { return put(json::binary(std::move(v))) != nullptr; }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        if (!tick()) return false;
        Frame& f = frames_.back();
        // The cast reaches the plain vector under the ordered map, whose own emplace would search
        // all members for the key again.
        auto& members = static_cast<Members&>(f.node->get_ref<json::object_t&>());
        if (auto at = find_key(f, members, k)) {
            // A repeated key reuses its slot: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
            slot_ = &members[*at].second;
            return true;
        }
        members.emplace_back(k, nullptr);
        if (f.index) f.index->emplace(std::move(k), members.size() - 1);
        // Taken after the insertion, which may have moved the members to new memory.
        slot_ = &members.back().second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        reason_ = e.what();
        return false;
    }

    const std::string& reason() const { return reason_; }
    json take() { return std::move(root_); }

private:
    using Members = json::object_t::Container;
    static constexpr std::size_t INDEX_FROM = 16;  // members searched one by one below this
    static constexpr unsigned TICK = 4096;         // values between two looks at keep_going

    struct Frame {
        // Stays valid while the frame is open: the parent gets no new element until this child is
        // closed, so its storage does not move.
        json* node;
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    };

    std::optional<std::size_t> find_key(Frame& f, const Members& members, const std::string& k) {
        if (!f.index) {
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].first == k) return i;
            // With 14 members or fewer no index is made; a new key arriving at 15 builds it, and
            // key() then adds the 16th to both.
            if (members.size() + 1 < INDEX_FROM) return std::nullopt;
            f.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            f.index->reserve(members.size() * 2);
            for (std::size_t i = 0; i < members.size(); ++i) f.index->emplace(members[i].first, i);
            // The scan above has already shown that the key is new.
            return std::nullopt;
        }
        const auto it = f.index->find(k);
        if (it == f.index->end()) return std::nullopt;
        return it->second;
    }

    bool tick() {
        // Keys and values both count, closing brackets do not; the callback is asked at events
        // 4096, 8192 and so on, so a short text never asks it.
        if (++events_ % TICK != 0 || !keep_going_ || keep_going_()) return true;
        reason_ = "reading stopped";
        return false;
    }

    // The value's place: the root, the end of the open array, or the slot
    // of the last key. Null when reading must stop.
    json* put(json&& v) {
        if (!tick()) return nullptr;
        if (frames_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json& top = *frames_.back().node;
        if (top.is_array()) {
            auto& items = top.get_ref<json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    bool open(json&& empty) {
        // With a limit of 2, [[1]] is read and [[[1]]] is refused at its third bracket; a limit of
        // 0 still lets a bare number or string through.
        if (static_cast<int>(frames_.size()) >= max_depth_) {
            reason_ = "nested too deeply";
            return false;
        }
        json* at = put(std::move(empty));
        if (at == nullptr) return false;
        frames_.push_back(Frame{at, nullptr});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    int max_depth_;
    // Held by reference, so the caller's function must outlive the builder, which lives only
    // inside read_json.
    const std::function<bool()>& keep_going_;
    std::vector<Frame> frames_;
    json root_;
    // Set by key() and used by the value right after it; nested objects overwrite it, which is
    // harmless because the outer object's next member starts with its own key.
    json* slot_ = nullptr;
    unsigned events_ = 0;
    std::string reason_;
};

}  // namespace

json read_json(std::string_view text, int max_depth, const std::function<bool()>& keep_going) {
    Builder b(max_depth, keep_going);
    if (!json::sax_parse(text.begin(), text.end(), &b)) throw JsonReadError(b.reason().empty() ? "not JSON" : b.reason());
    return b.take();
}

}  // namespace ostrel
