#pragma once

// The run registry of request documents: preparations that may still be
// executed or discarded, and the controls of the runs being executed. One
// id is in at most one of the two maps. The owner guards it with one mutex,
// held only for a look-up or an update.
//
// Prepared runs hold their secret inputs, so only the newest
// `kMaxPrepared` are kept: inserting beyond it drops the oldest, whose id
// then answers like a discarded one.

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace corvabel_lib::commands::wexl {

inline constexpr std::string_view kPreparationMissing =
    "WEXL_PREPARATION_MISSING: Prepare the request again; this preparation has already run or was discarded.";
inline constexpr std::string_view kConfirmationRequired =
    "WEXL_CONFIRMATION_REQUIRED: Review and acknowledge the prepared request before execution.";
inline constexpr std::string_view kPreparationConflict =
    "WEXL_PREPARATION_CONFLICT: A preparation already uses this identifier.";

template <class Prepared, class Control>
class Registry {
 public:
  static constexpr std::size_t kMaxPrepared = 256;

  [[nodiscard]] bool contains(const std::string& id) const { return prepared_.contains(id) || active_.contains(id); }

  // Registers a preparation under a new id; the oldest goes beyond the cap.
  [[nodiscard]] std::expected<void, std::string> insert(const std::string& id, Prepared item) {
    if (contains(id)) return std::unexpected(std::string(kPreparationConflict));
    prepared_.emplace(id, std::move(item));
    order_.push_back(id);
    while (prepared_.size() > kMaxPrepared && !order_.empty()) {
      prepared_.erase(order_.front());
      order_.pop_front();
    }
    return {};
  }

  // Moves a preparation to the active runs when `check` accepts it.
  [[nodiscard]] std::expected<Prepared, std::string> activate(const std::string& id, Control control,
                                                              const std::function<bool(const Prepared&)>& check) {
    auto found = prepared_.find(id);
    if (found == prepared_.end()) return std::unexpected(std::string(kPreparationMissing));
    if (!check(found->second)) return std::unexpected(std::string(kConfirmationRequired));
    Prepared item = std::move(found->second);
    prepared_.erase(found);
    std::erase(order_, id);
    active_.emplace(id, std::move(control));
    return item;
  }

  // Drops a preparation; true when there was one.
  bool discard(const std::string& id) {
    if (prepared_.erase(id) == 0) return false;
    std::erase(order_, id);
    return true;
  }

  void finish(const std::string& id) { active_.erase(id); }

  [[nodiscard]] const Prepared* prepared(const std::string& id) const {
    auto found = prepared_.find(id);
    return found == prepared_.end() ? nullptr : &found->second;
  }
  [[nodiscard]] Control* active(const std::string& id) {
    auto found = active_.find(id);
    return found == active_.end() ? nullptr : &found->second;
  }
  [[nodiscard]] std::size_t prepared_count() const { return prepared_.size(); }

 private:
  std::unordered_map<std::string, Prepared> prepared_;
  std::deque<std::string> order_;  // insertion order of `prepared_`
  std::unordered_map<std::string, Control> active_;
};

}  // namespace corvabel_lib::commands::wexl
