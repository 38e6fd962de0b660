/*
 * Hands out one cancellation token per tab id from a mutex-guarded map; a cancel removes the entry
 * before firing it, so the next request for that tab starts with a fresh token.
 */
#include "corvabel_lib/service/tab_reads.hpp"

namespace corvabel_lib::service::tab_reads {

platform::async::CancellationToken TabReads::token(const std::string& tab_id) {
  std::lock_guard lock(mutex_);
  return tokens_.try_emplace(tab_id).first->second;
}

bool TabReads::cancel(const std::string& tab_id) {
  std::optional<platform::async::CancellationToken> token;
  {
    std::lock_guard lock(mutex_);
    auto found = tokens_.find(tab_id);
    if (found == tokens_.end()) return false;
    token = std::move(found->second);
    tokens_.erase(found);
  }
  // Fired after mutex_ is released, so work the cancel sets off does not run under it.
  token->cancel();
  return true;
}

std::shared_ptr<TabReads> tab_reads(const host::AppHandle& app) {
  if (auto reads = app.try_state<TabReads>()) return reads;
  // Registration keeps the first value, so two first uses share one.
  app.manage(std::make_shared<TabReads>());
  return app.try_state<TabReads>();
}

}  // namespace corvabel_lib::service::tab_reads
