#pragma once

// Puts the page's calls back in the order it made them. Each call travels as
// a request of its own, and requests need not reach the shell in the order
// they were sent; the bridge numbers each document's calls from 0, and a call
// runs only once every call before it in its document has. A document's
// calls may still arrive after the next document has started (a reload), so
// each keeps its own count; only the last few documents are remembered.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::webview::detail {

template <typename Call>
class CallOrder {
 public:
  static constexpr std::size_t kDocumentsKept = 4;

  struct Arrival {
    std::vector<Call> ready;      // to run now, in order
    std::optional<Call> refused;  // a number already used in its document
    std::vector<Call> dropped;    // held calls of a document forgotten for this one
  };

  Arrival arrive(std::string_view document, std::uint64_t position, Call call) {
    Arrival out;
    auto calls = std::find_if(documents_.begin(), documents_.end(),
                              [&](const Document& d) { return d.name == document; });
    if (calls == documents_.end()) {
      if (documents_.size() == kDocumentsKept) {
        for (auto& [at, held] : documents_.front().held) out.dropped.push_back(std::move(held));
        documents_.pop_front();
      }
      documents_.push_back(Document{std::string(document), 0, {}});
      calls = std::prev(documents_.end());
    }
    if (position < calls->next || calls->held.contains(position)) {
      out.refused = std::move(call);
      return out;
    }
    if (position != calls->next) {
      calls->held.emplace(position, std::move(call));
      return out;
    }
    out.ready.push_back(std::move(call));
    ++calls->next;
    for (auto it = calls->held.begin(); it != calls->held.end() && it->first == calls->next;
         it = calls->held.erase(it)) {
      out.ready.push_back(std::move(it->second));
      ++calls->next;
    }
    return out;
  }

  // Every call still held (the window closes), and forgets them.
  std::vector<Call> drain() {
    std::vector<Call> out;
    for (auto& document : documents_) {
      for (auto& [at, held] : document.held) out.push_back(std::move(held));
    }
    documents_.clear();
    return out;
  }

 private:
  struct Document {
    std::string name;
    std::uint64_t next = 0;
    std::map<std::uint64_t, Call> held;
  };
  std::deque<Document> documents_;
};

}  // namespace platform::webview::detail
