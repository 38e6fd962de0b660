/*
 * Talks to the desktop's Secret Service through libsecret and plain D-Bus calls, all made on one
 * thread the store owns. A public method passes its work to call, which queues it as a Job and
 * waits a bounded time; the Worker runs jobs one by one, and with_service gives each a connection,
 * renewed once after certain failures. Long reads and batches are cut into chunks, each a call of
 * its own under a common deadline. close cancels the running job and makes waiting and later calls
 * fail.
 */
#include "platform/secrets/secret_service_store.hpp"

// The calls on item paths (search for paths, secrets of many items at
// once), which libsecret documents as its advanced, less stable API.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace platform::secrets {
namespace {

constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
// The path the service answers with where there is no object: no default collection, or no prompt
// to show.
constexpr const char* kNoObject = "/";

// A GLib failure, freed when it goes.
class GlibError {
 public:
  GlibError() = default;
  GlibError(const GlibError&) = delete;
  GlibError& operator=(const GlibError&) = delete;
  ~GlibError() {
    if (error_ != nullptr) g_error_free(error_);
  }
  // GLib wants the slot to be null when a call gets it, so after a failure the next call needs a
  // fresh GlibError.
  GError** out() { return &error_; }
  [[nodiscard]] const GError* get() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }

 private:
  GError* error_ = nullptr;
};

// A GObject reference, released when it goes.
template <class T>
class Ref {
 public:
  // Takes over a reference the caller already owns and adds none; null is allowed.
  explicit Ref(T* object = nullptr) : object_(object) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  // Clears the pointer too, so that the destructor does not release the object again after an
  // early reset.
  void reset() {
    if (object_ != nullptr) g_object_unref(object_);
    object_ = nullptr;
  }
  [[nodiscard]] T* get() const { return object_; }

 private:
  T* object_;
};

// A list of SecretItem references, released when it goes.
class ItemList {
 public:
  explicit ItemList(GList* items) : items_(items) {}
  ItemList(ItemList&& other) noexcept : items_(std::exchange(other.items_, nullptr)) {}
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ItemList& operator=(ItemList&&) = delete;
  // A null list is GLib's empty list, so this also holds for a search without results and for a
  // moved-from object.
  ~ItemList() { g_list_free_full(items_, g_object_unref); }
  template <class Visit>
  void each(Visit visit) const {
    // There is no early exit: a visitor that has what it needs returns at once for the remaining
    // items.
    for (GList* entry = items_; entry != nullptr; entry = entry->next) visit(SECRET_ITEM(entry->data));
  }

 private:
  GList* items_;
};

// A GHashTable view of `attributes` (libsecret's calls take one); it
// borrows the texts, so `attributes` must outlive it.
class AttributeTable {
 public:
  // Made without free functions, so releasing the table leaves the borrowed texts alone.
  explicit AttributeTable(const Attributes& attributes) : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    for (const auto& [key, value] : attributes) {
      g_hash_table_insert(table_, const_cast<char*>(key.c_str()), const_cast<char*>(value.c_str()));
    }
  }
  AttributeTable(const AttributeTable&) = delete;
  AttributeTable& operator=(const AttributeTable&) = delete;
  ~AttributeTable() { g_hash_table_unref(table_); }
  [[nodiscard]] GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

SecretError locked_error() { return {"the keyring is locked", SecretFailure::locked}; }
SecretError closed_error() { return {"the keyring is closed", SecretFailure::not_answering}; }

// What a failure of libsecret or D-Bus means for the caller. While
// connecting, anything but a time-out means no Secret Service is there.
SecretFailure failure_of(const GError* error, bool connecting) {
  if (error == nullptr) return SecretFailure::failed;
  // Cancelling counts as not answering. That is how close ends a call, and with_service does not
  // try this failure again, so closing never leads to a new connection.
  if (error->domain == G_IO_ERROR && (error->code == G_IO_ERROR_CANCELLED || error->code == G_IO_ERROR_TIMED_OUT)) {
    return SecretFailure::not_answering;
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
        return SecretFailure::not_answering;
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
        return SecretFailure::no_service;
      default:
        if (error->code >= G_DBUS_ERROR_SPAWN_EXEC_FAILED && error->code <= G_DBUS_ERROR_SPAWN_NO_MEMORY) {
          return SecretFailure::no_service;  // activation failed
        }
        break;
    }
  }
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return SecretFailure::locked;
  return connecting ? SecretFailure::no_service : SecretFailure::failed;
}

// A locked or silent keyring gets a fixed text, the same from whichever call met it. Other
// failures carry GLib's own message, or `fallback` where there is none.
SecretError error_of(const GlibError& error, bool connecting, std::string_view fallback) {
  const GError* e = error.get();
  const SecretFailure failure = failure_of(e, connecting);
  if (failure == SecretFailure::locked) return locked_error();
  if (failure == SecretFailure::not_answering) return {"the keyring did not answer", failure};
  return {e != nullptr && e->message != nullptr ? std::string(e->message) : std::string(fallback), failure};
}

// The Secret Service with a session open, as libsecret shares it.
SecretResult<SecretService*> connect(GCancellable* cancellable) {
  GlibError error;
  // The reference returned belongs to the caller; with_service hands it to a Ref. Asking for the
  // session here makes a service that cannot open one fail now, not at the first secret.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, error.out());
  if (service == nullptr) return std::unexpected(error_of(error, true, "no Secret Service answers in this session"));
  return service;
}

// `op` with the service. A service left behind by a restarted daemon or
// bus fails in ways a new connection mends: such a failure is tried once
// more on a new connection.
template <class T, class Op>
SecretResult<T> with_service(GCancellable* cancellable, Op op) {
  // At most two attempts. Locked, not answering and no default collection are returned at once,
  // since a new connection would not change them. `op` may run twice, so it must bear repeating:
  // apply counts its finished changes outside `op` and resumes from there.
  for (int attempt = 0;; ++attempt) {
    auto service = connect(cancellable);
    if (!service) return std::unexpected(std::move(service.error()));
    Ref<SecretService> held(*service);
    SecretResult<T> done = op(held.get());
    if (done || attempt > 0) return done;
    const SecretFailure failure = done.error().failure;
    if (failure != SecretFailure::failed && failure != SecretFailure::no_service) return done;
    // Dropped before libsecret is told to forget its shared service, so that the old proxy does
    // not live on through this reference while the next attempt connects anew.
    held.reset();
    secret_service_disconnect();
  }
}

// One method call on the service's bus; none on failure.
GVariant* bus_call(SecretService* service, const char* path, const char* interface, const char* method,
                   GVariant* arguments, const GVariantType* reply_type, GCancellable* cancellable, GlibError& error) {
  // `arguments` arrives as a floating reference, which the call consumes, so callers do not
  // release it. The reply is theirs to release. A reply of another type than `reply_type` comes
  // back as a failure, which lets callers unpack it without checking. The -1 is the default D-Bus
  // timeout; how long a caller of the store waits is decided in call.
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  return g_dbus_connection_call_sync(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path, interface,
                                     method, arguments, reply_type, G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
                                     error.out());
}

// The object path of the default collection, or none without one. Read
// afresh (libsecret's proxies may hold what a signal never updated).
SecretResult<std::optional<std::string>> default_collection(SecretService* service, GCancellable* cancellable) {
  GlibError error;
  GVariant* reply = bus_call(service, kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"),
                             G_VARIANT_TYPE("(o)"), cancellable, error);
  if (reply == nullptr) return std::unexpected(error_of(error, false, "the keyring gave no default collection"));
  const gchar* path = nullptr;
  // The & borrows the text from `reply`, so the path is copied into `out` before the reply is
  // released.
  g_variant_get(reply, "(&o)", &path);
  std::optional<std::string> out;
  if (path != nullptr && std::string_view(path) != kNoObject) out = std::string(path);
  g_variant_unref(reply);
  return out;
}

SecretResult<bool> collection_locked(SecretService* service, const std::string& path, GCancellable* cancellable) {
  GlibError error;
  GVariant* reply =
      bus_call(service, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", kCollectionInterface, "Locked"), G_VARIANT_TYPE("(v)"), cancellable, error);
  if (reply == nullptr) return std::unexpected(error_of(error, false, "the keyring did not tell its state"));
  GVariant* value = nullptr;
  // Unpacking gives `value` a reference of its own, so it and the reply are both released below. A
  // value that is not a boolean counts as not locked.
  g_variant_get(reply, "(v)", &value);
  const bool locked =
      value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value) != FALSE;
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  return locked;
}

// Shows the prompt `prompt` names, without waiting for the user: the service
// runs it on its own, and a later call sees what the user did.
void show_prompt(SecretService* service, const gchar* prompt, GCancellable* cancellable) {
  if (prompt == nullptr || std::string_view(prompt) == kNoObject) return;
  // Only keeps the failure from leaking: nothing is reported, and a prompt that could not be shown
  // leaves the keyring as it was.
  GlibError error;
  GVariant* reply = bus_call(service, prompt, "org.freedesktop.Secret.Prompt", "Prompt", g_variant_new("(s)", ""),
                             nullptr, cancellable, error);
  if (reply != nullptr) g_variant_unref(reply);
}

void ask_to_unlock(SecretService* service, const std::vector<std::string>& paths, GCancellable* cancellable) {
  // Without paths there is nothing to unlock, and the bus is not asked.
  if (paths.empty()) return;
  GVariantBuilder objects;
  g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
  for (const std::string& path : paths) g_variant_builder_add(&objects, "o", path.c_str());
  GlibError error;
  GVariant* reply = bus_call(service, kServicePath, kServiceInterface, "Unlock", g_variant_new("(ao)", &objects),
                             G_VARIANT_TYPE("(aoo)"), cancellable, error);
  if (reply == nullptr) return;
  const gchar* prompt = nullptr;
  // The null skips the paths that needed no prompt. `prompt` is borrowed from `reply`, so it is
  // shown before the reply is released.
  g_variant_get(reply, "(@ao&o)", nullptr, &prompt);
  show_prompt(service, prompt, cancellable);
  g_variant_unref(reply);
}

// Asks the service to create the default collection; where it prompts for
// that (a new keyring's password), the prompt is shown and not waited for.
void offer_default_collection(SecretService* service, GCancellable* cancellable) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label", g_variant_new_string("Login"));
  GlibError error;
  // Naming the alias in the same call ties the new collection to it, so that ReadAlias finds it
  // once the user has answered the prompt.
  GVariant* reply =
      bus_call(service, kServicePath, kServiceInterface, "CreateCollection",
               g_variant_new("(a{sv}s)", &properties, "default"), G_VARIANT_TYPE("(oo)"), cancellable, error);
  if (reply == nullptr) return;
  const gchar* prompt = nullptr;
  g_variant_get(reply, "(&o&o)", nullptr, &prompt);
  show_prompt(service, prompt, cancellable);
  g_variant_unref(reply);
}

Attributes attributes_of(SecretItem* item) {
  Attributes found;
  GHashTable* attributes = secret_item_get_attributes(item);
  if (attributes == nullptr) return found;
  GHashTableIter it;
  gpointer key = nullptr;
  gpointer value = nullptr;
  g_hash_table_iter_init(&it, attributes);
  while (g_hash_table_iter_next(&it, &key, &value)) {
    const std::string name(static_cast<const char*>(key));
    // libsecret adds this attribute when it stores an item under a schema. Left in, it would break
    // each comparison with a caller's map: an item stored as {id: 1} would not equal {id: 1} in a
    // removal or in `kept`.
    if (name == "xdg:schema") continue;
    found.emplace(name, static_cast<const char*>(value));
  }
  g_hash_table_unref(attributes);
  return found;
}

// The attributes of the items at `paths`, in their order, asked all at
// once (a keyring answers them one by one, but none waits on the round trip
// of the one before); an item gone meanwhile has none.
SecretResult<std::vector<std::optional<Attributes>>> item_attributes(SecretService* service,
                                                                     const std::vector<std::string>& paths,
                                                                     GCancellable* cancellable) {
  struct Replies {
    std::vector<std::optional<Attributes>> attributes;
    std::size_t waiting = 0;
    std::optional<SecretError> error;
  };
  struct Asked {
    Replies* replies;
    std::size_t index;
  };
  // The callbacks write into this local through a pointer, so the function must not return while a
  // reply is outstanding.
  Replies replies;
  replies.attributes.resize(paths.size());
  GDBusProxy* proxy = G_DBUS_PROXY(service);
  GDBusConnection* connection = g_dbus_proxy_get_connection(proxy);
  // Replies are delivered to the context that was the thread's default when the call was made.
  // This private one is pushed before the calls and run by the loop below, so the callbacks run on
  // this thread and need no lock.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  const auto answered = +[](GObject* source, GAsyncResult* result, gpointer data) {
    // Takes over the Asked allocated for this one call, so that each way out frees it.
    std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
    GlibError error;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    // Counted down before the reply is judged, on failure too, or the loop below would never end.
    --asked->replies->waiting;
    if (reply == nullptr) {
      const SecretFailure failure = failure_of(error.get(), false);
      // An item that was not answered is not known to be gone, so the first such failure is kept
      // and fails the whole call. Other failures leave this item's place empty.
      if (failure == SecretFailure::not_answering && !asked->replies->error) {
        asked->replies->error = error_of(error, false, "the keyring did not answer");
      }
      return;  // otherwise the item is gone
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    if (boxed != nullptr && g_variant_is_of_type(boxed, G_VARIANT_TYPE("a{ss}"))) {
      Attributes found;
      GVariantIter it;
      const gchar* key = nullptr;
      const gchar* value = nullptr;
      g_variant_iter_init(&it, boxed);
      while (g_variant_iter_next(&it, "{&s&s}", &key, &value)) {
        if (std::string_view(key) != "xdg:schema") found.emplace(key, value);
      }
      // Replies may arrive in any order; the index puts each beside its path.
      asked->replies->attributes[asked->index] = std::move(found);
    }
    if (boxed != nullptr) g_variant_unref(boxed);
    g_variant_unref(reply);
  };
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // A cancelled call still completes, with an error, so closing the store brings this count back
    // to 0 as well.
    ++replies.waiting;
    g_dbus_connection_call(connection, g_dbus_proxy_get_name(proxy), paths[i].c_str(),
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable, answered, new Asked{&replies, i});
  }
  while (replies.waiting > 0) g_main_context_iteration(context, TRUE);
  // Each callback has run by now, so nothing refers to `replies` or the context any more.
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (replies.error) return std::unexpected(std::move(*replies.error));
  return std::move(replies.attributes);
}

// The paths of this schema's items matching `match`: unlocked, then locked.
struct ItemPaths {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
};

// The paths of a keyring search, each with whether it is locked, a chunk at
// a time.
struct PathChunk {
  // `locked[i]` tells the state of `paths[i]`; the two are filled together and keep the same
  // length.
  std::vector<std::string> paths;
  std::vector<bool> locked;
};

// 450 items are read in calls of 200, 200 and 50.
constexpr std::size_t kReadChunk = 200;    // items whose values and attributes one call reads
constexpr std::size_t kRemovalChunk = 50;  // removals one call makes
constexpr std::size_t kStoreChunk = 20;    // values one call stores
// What a batch or a read may take beyond the timeout, for each item.
constexpr std::chrono::milliseconds kPerItemRead{2};
// With these, 120 removals lengthen a batch's deadline by 1200 ms, and 30 stores by 1500 ms.
constexpr std::chrono::milliseconds kPerRemoval{10};
constexpr std::chrono::milliseconds kPerStore{50};

// Gives the same failure as a call that timed out, so that callers treat both alike.
SecretError late_error() { return {"the keyring did not finish in time", SecretFailure::not_answering}; }

}  // namespace

// `schema` points into `name` and `attribute_names`, so these must not change once the constructor
// has filled it, and a Schema must not be copied or moved. The store and its jobs share one
// through a pointer; a job still running keeps it alive.
struct SecretServiceStore::Schema {
  std::string name;
  std::vector<std::string> attribute_names;
  SecretSchema schema{};
  // Set by the first request_unlock that finds no default collection, so that later ones do not
  // offer to create it again.
  bool offered_collection = false;  // only touched by the store's thread

  // Items of this schema carrying at least `match`, their secrets loaded
  // when `with_secrets` (for those unlocked). Never unlocks.
  SecretResult<ItemList> items(SecretService* service, const Attributes& match, bool with_secrets,
                               GCancellable* cancellable) {
    AttributeTable table(match);
    // Without the unlock flag, locked items come back marked as locked and no prompt appears; each
    // caller decides what they mean for it.
    int flags = SECRET_SEARCH_ALL;
    if (with_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    GlibError error;
    GList* found = secret_service_search_sync(service, &schema, table.get(), static_cast<SecretSearchFlags>(flags),
                                              cancellable, error.out());
    // Takes over the list before the error is looked at, so both ways out release it.
    ItemList list(found);
    if (error) return std::unexpected(error_of(error, false, "the keyring did not answer"));
    return list;
  }
};

// The store's thread: calls run there one at a time, each with a
// cancellable that `close` cancels.
struct SecretServiceStore::Worker {
  struct Job {
    std::function<void(GCancellable*)> run;
    GCancellable* cancellable = g_cancellable_new();
    bool done = false;       // guarded by Worker::mutex
    bool abandoned = false;  // its caller stopped waiting; guarded by Worker::mutex
    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() { g_object_unref(cancellable); }
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Job>> queue;  // guarded by mutex
  std::shared_ptr<Job> running;            // guarded by mutex
  bool closed = false;                     // guarded by mutex
  std::thread thread;

  void run_jobs() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return closed || !queue.empty(); });
        // Closing wins over waiting jobs: those still queued are not run, and their callers wake
        // up in call and fail.
        if (closed) return;
        job = std::move(queue.front());
        queue.pop_front();
        // Set under the same lock that takes the job off the queue, so close and call never find a
        // job that is neither queued nor running.
        running = job;
      }
      // Run without the mutex, so that meanwhile others can queue calls or give up, and close can
      // cancel this one.
      job->run(job->cancellable);
      {
        std::lock_guard lock(mutex);
        // Set under the mutex after the result is written, so a caller that sees it may read the
        // result.
        job->done = true;
        running.reset();
      }
      // The callers share one condition variable and each checks its own job, so all of them have
      // to wake.
      changed.notify_all();
    }
  }
};

SecretServiceStore::SecretServiceStore(std::string schema_name, std::vector<std::string> attribute_names,
                                       std::chrono::milliseconds timeout)
    : schema_(std::make_shared<Schema>()), worker_(std::make_shared<Worker>()), timeout_(timeout) {
  schema_->name = std::move(schema_name);
  schema_->attribute_names = std::move(attribute_names);
  schema_->schema.name = schema_->name.c_str();
  schema_->schema.flags = SECRET_SCHEMA_NONE;
  // libsecret's schema holds at most 32 attributes, the list ending at the
  // first without a name.
  const std::size_t count = std::min<std::size_t>(schema_->attribute_names.size(), 31);
  // Stopping at 31 leaves the last of the 32 places without a name, as the end mark: of 40 names,
  // the first 31 are declared.
  for (std::size_t i = 0; i < count; ++i) {
    schema_->schema.attributes[i].name = schema_->attribute_names[i].c_str();
    schema_->schema.attributes[i].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
  }
  // Started last, when the schema is complete. The thread holds its own reference to the Worker,
  // which therefore outlives the loop.
  worker_->thread = std::thread([worker = worker_] { worker->run_jobs(); });
}

SecretServiceStore::~SecretServiceStore() { close(); }

void SecretServiceStore::close() {
  {
    std::lock_guard lock(worker_->mutex);
    worker_->closed = true;
    // A D-Bus call ends at once when cancelled, answered or not.
    if (worker_->running) g_cancellable_cancel(worker_->running->cancellable);
  }
  worker_->changed.notify_all();
  // Not joined a second time after an earlier close, nor from the store's own thread, which cannot
  // wait for itself. After the join no job is running.
  if (worker_->thread.joinable() && worker_->thread.get_id() != std::this_thread::get_id()) worker_->thread.join();
}

template <class T, class Work>
SecretResult<T> SecretServiceStore::call(Work work) {
  return call<T>(std::move(work), timeout_);
}

// Runs `work` on the store's thread and waits at most `wait` for its result. It must not be used
// from inside a job: the thread would wait for a job only it can run.
template <class T, class Work>
SecretResult<T> SecretServiceStore::call(Work work, std::chrono::milliseconds wait) {
  // The job may outlive this call (its caller gave up waiting): it owns
  // what it works with.
  auto result = std::make_shared<std::optional<SecretResult<T>>>();
  auto job = std::make_shared<Worker::Job>();
  job->run = [result, schema = schema_, work = std::move(work)](GCancellable* cancellable) mutable {
    result->emplace(work(*schema, cancellable));
  };
  Worker& worker = *worker_;
  std::unique_lock lock(worker.mutex);
  if (worker.closed) return std::unexpected(closed_error());
  // A call the keyring has not answered yet is still running: this one
  // would only wait behind it.
  if (worker.running && worker.running->abandoned) {
    return std::unexpected(SecretError{"the keyring has not answered yet", SecretFailure::not_answering});
  }
  worker.queue.push_back(job);
  worker.changed.notify_all();
  // The time spent behind other queued jobs counts too, so a call may run out of time before its
  // own work has begun.
  worker.changed.wait_for(lock, wait, [&] { return job->done || worker.closed; });
  // Looked at before `closed`, so that an answer already there is returned even while the store
  // closes.
  if (job->done) return std::move(**result);
  // Matters for a job already running: it is not cancelled, and until it ends the mark makes new
  // calls fail at once. A job still in the queue is taken out on the next line and never runs.
  job->abandoned = true;
  std::erase(worker.queue, job);
  if (worker.closed) return std::unexpected(closed_error());
  return std::unexpected(SecretError{"the keyring did not answer within " + std::to_string(wait.count()) + " ms",
                                     SecretFailure::not_answering});
}

StorePlace SecretServiceStore::place() {
  auto place = call<StorePlace>([](Schema&, GCancellable* cancellable) {
    return with_service<StorePlace>(cancellable, [&](SecretService* service) -> SecretResult<StorePlace> {
      auto collection = default_collection(service, cancellable);
      if (!collection) return std::unexpected(std::move(collection.error()));
      if (!*collection) return StorePlace::no_default_keyring;
      auto locked = collection_locked(service, **collection, cancellable);
      if (!locked) return std::unexpected(std::move(locked.error()));
      // Asked over the bus each time and not remembered, since the user can lock or unlock the
      // keyring between two calls.
      return *locked ? StorePlace::keyring_locked : StorePlace::keyring;
    });
  });
  // A failure also answers the question: place_after turns it into the place where values go in
  // that case.
  return place ? *place : place_after(place.error());
}

// Waits until the prompt has been asked for, not until the user answers it. The outcome is
// dropped: whether it worked shows in the next call.
void SecretServiceStore::request_unlock() {
  (void)call<void>([](Schema& schema, GCancellable* cancellable) {
    return with_service<void>(cancellable, [&](SecretService* service) -> SecretResult<void> {
      std::vector<std::string> locked;
      // An empty match gives each item of the schema. Locked ones may lie in collections other
      // than the default, so each is asked for by its own path.
      auto items = schema.items(service, {}, false, cancellable);
      if (!items) return std::unexpected(std::move(items.error()));
      items->each([&](SecretItem* item) {
        if (secret_item_get_locked(item)) locked.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)));
      });
      auto collection = default_collection(service, cancellable);
      if (!collection) return std::unexpected(std::move(collection.error()));
      if (!*collection) {
        if (!std::exchange(schema.offered_collection, true)) offer_default_collection(service, cancellable);
      } else if (auto shut = collection_locked(service, **collection, cancellable); shut && *shut) {
        // Asked for as well, because a locked default collection without items of this schema
        // would not be found above, and still could not take a value. If its state cannot be read,
        // it is left out.
        locked.push_back(**collection);
      }
      ask_to_unlock(service, locked, cancellable);
      return {};
    });
  });
}

SecretResult<std::optional<base::SecretString>> SecretServiceStore::lookup(const Attributes& attributes) {
  using Found = std::optional<base::SecretString>;
  return call<Found>([attributes](Schema& schema, GCancellable* cancellable) {
    return with_service<Found>(cancellable, [&](SecretService* service) -> SecretResult<Found> {
      auto items = schema.items(service, attributes, true, cancellable);
      if (!items) return std::unexpected(std::move(items.error()));
      bool locked = false;
      std::optional<SecretResult<Found>> found;
      items->each([&](SecretItem* item) {
        if (found) return;
        if (secret_item_get_locked(item)) {
          // A locked item does not end the search, as a later one may be open and give the value.
          // Only when none does is the answer an error; without any item it is none.
          locked = true;
          return;
        }
        SecretValue* value = secret_item_get_secret(item);
        if (value == nullptr) {
          found.emplace(std::unexpected(SecretError{"the keyring gave no value for the secret"}));
          return;
        }
        gsize length = 0;
        // `bytes` belongs to `value`, so the SecretString is built before the reference is
        // dropped. The length goes with it because a value may contain NUL.
        const gchar* bytes = secret_value_get(value, &length);
        found.emplace(Found(base::SecretString(std::string_view(bytes, length))));
        secret_value_unref(value);  // wipes libsecret's copy
      });
      if (found) return std::move(*found);
      if (locked) return std::unexpected(locked_error());
      return Found();
    });
  });
}

SecretResult<void> SecretServiceStore::store(const Attributes& attributes, std::string_view label,
                                             std::string_view value) {
  // The job gets its own attributes, label and value, since it may still be running after this
  // call has given up and its arguments are gone.
  return call<void>([attributes, label = std::string(label), value = base::SecretString(value)](
                        Schema& schema, GCancellable* cancellable) {
    return with_service<void>(cancellable, [&](SecretService* service) -> SecretResult<void> {
      GlibError error;
      Ref<SecretCollection> collection(
          secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, cancellable, error.out()));
      if (error) return std::unexpected(error_of(error, false, "the keyring gave no default collection"));
      // Null without an error means the alias names no collection. This has a failure of its own
      // so that the caller can tell it from a refusal and keep the value elsewhere.
      if (collection.get() == nullptr) {
        return std::unexpected(
            SecretError{"the keyring has no default collection", SecretFailure::no_default_collection});
      }
      // Read over the bus rather than from the collection's proxy, which may hold a state no
      // signal has updated.
      auto locked =
          collection_locked(service, g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get())), cancellable);
      if (!locked) return std::unexpected(std::move(locked.error()));
      if (*locked) return std::unexpected(locked_error());
      AttributeTable table(attributes);
      // The explicit length lets a value contain NUL bytes; libsecret would take -1 as the order
      // to measure the text up to the first one.
      SecretValue* secret = secret_value_new(value.expose().data(), static_cast<gssize>(value.size()), "text/plain");
      // With REPLACE, an item of the same attributes gets the new value and no second item
      // appears. This also makes it harmless when with_service runs the store again.
      Ref<SecretItem> item(secret_item_create_sync(collection.get(), &schema.schema, table.get(), label.c_str(), secret,
                                                   SECRET_ITEM_CREATE_REPLACE, cancellable, error.out()));
      secret_value_unref(secret);
      if (item.get() == nullptr) return std::unexpected(error_of(error, false, "the keyring refused the secret"));
      return {};
    });
  });
}

SecretResult<void> SecretServiceStore::remove(const Attributes& match) {
  return call<void>([match](Schema& schema, GCancellable* cancellable) {
    return with_service<void>(cancellable, [&](SecretService* service) -> SecretResult<void> {
      auto items = schema.items(service, match, false, cancellable);
      if (!items) return std::unexpected(std::move(items.error()));
      bool locked = false;
      std::optional<SecretError> failed;
      items->each([&](SecretItem* item) {
        if (failed) return;
        if (secret_item_get_locked(item)) {
          // Locked items are passed over and the others still removed; the call then fails as
          // locked, so success means each item found was deleted. Called again, it searches afresh
          // and meets only what is left.
          locked = true;
          return;
        }
        GlibError error;
        if (secret_item_delete_sync(item, cancellable, error.out()) == FALSE) {
          failed = error_of(error, false, "the keyring kept the secret");
        }
      });
      if (failed) return std::unexpected(std::move(*failed));
      if (locked) return std::unexpected(locked_error());
      return {};
    });
  });
}

SecretResult<std::vector<Attributes>> SecretServiceStore::search(const Attributes& match) {
  using Found = std::vector<Attributes>;
  return call<Found>([match](Schema& schema, GCancellable* cancellable) {
    return with_service<Found>(cancellable, [&](SecretService* service) -> SecretResult<Found> {
      auto items = schema.items(service, match, false, cancellable);
      if (!items) return std::unexpected(std::move(items.error()));
      Found out;
      // Locked items are listed too: their attributes can be read without unlocking, only their
      // values cannot.
      items->each([&](SecretItem* item) { out.push_back(attributes_of(item)); });
      return out;
    });
  });
}

}  // namespace platform::secrets

namespace platform::secrets {

// Works in two stages: one call finds the paths of all matching items, then one call per chunk
// reads values and attributes. A failure in the first stage fails the read; one in a later chunk
// keeps what was read before and is told in `unread`.
SecretResult<SecretsRead> SecretServiceStore::read_all(const Attributes& match) {
  using Clock = std::chrono::steady_clock;
  auto paths = call<ItemPaths>([match](Schema& schema, GCancellable* cancellable) {
    return with_service<ItemPaths>(cancellable, [&](SecretService* service) -> SecretResult<ItemPaths> {
      AttributeTable table(match);
      gchar** unlocked = nullptr;
      gchar** locked = nullptr;
      GlibError error;
      // Gives paths only, already split by lock state, so the number of items is known before the
      // deadline for reading them is set.
      if (secret_service_search_for_dbus_paths_sync(service, &schema.schema, table.get(), cancellable, &unlocked,
                                                    &locked, error.out()) == FALSE) {
        return std::unexpected(error_of(error, false, "the keyring did not answer"));
      }
      ItemPaths out;
      for (gchar** p = unlocked; p != nullptr && *p != nullptr; ++p) out.unlocked.emplace_back(*p);
      for (gchar** p = locked; p != nullptr && *p != nullptr; ++p) out.locked.emplace_back(*p);
      g_strfreev(unlocked);
      g_strfreev(locked);
      return out;
    });
  });
  if (!paths) return std::unexpected(std::move(paths.error()));
  SecretsRead read;
  const std::size_t total = paths->unlocked.size() + paths->locked.size();
  if (total == 0) return read;
  // 450 items add 900 ms to the timeout. The path search above is not counted in, as it had a full
  // timeout of its own.
  const Clock::time_point deadline = Clock::now() + timeout_ + kPerItemRead * total;
  std::vector<PathChunk> chunks;
  for (std::size_t i = 0; i < total; ++i) {
    if (i % kReadChunk == 0) chunks.emplace_back();
    // Runs through both lists as one, the unlocked first: with 3 unlocked and 2 locked paths, i =
    // 4 is locked[1].
    const bool locked = i >= paths->unlocked.size();
    chunks.back().paths.push_back(locked ? paths->locked[i - paths->unlocked.size()] : paths->unlocked[i]);
    chunks.back().locked.push_back(locked);
  }
  // Several items of one name (another program's doing): an unlocked one's
  // value is the one read.
  std::map<Attributes, std::size_t> seen;
  for (PathChunk& chunk : chunks) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // `left` is cut down to whole milliseconds, so less than one counts as late. The chunks read
    // so far stay in `found`.
    if (left.count() <= 0) {
      read.unread = late_error();
      break;
    }
    auto found = call<std::vector<FoundSecret>>(
        [chunk](Schema&, GCancellable* cancellable) {
          using Found = std::vector<FoundSecret>;
          return with_service<Found>(cancellable, [&](SecretService* service) -> SecretResult<Found> {
            std::vector<const gchar*> unlocked;
            for (std::size_t i = 0; i < chunk.paths.size(); ++i) {
              if (!chunk.locked[i]) unlocked.push_back(chunk.paths[i].c_str());
            }
            GHashTable* values = nullptr;
            if (!unlocked.empty()) {
              // libsecret wants the list to end with null. It is added only when there is a path
              // to ask for, so a chunk of locked items skips the call for values.
              unlocked.push_back(nullptr);
              GlibError error;
              values =
                  secret_service_get_secrets_for_dbus_paths_sync(service, unlocked.data(), cancellable, error.out());
              if (values == nullptr) return std::unexpected(error_of(error, false, "the keyring gave no values"));
            }
            // A failure here is not returned at once: `values` has to be released first, below.
            auto attributes = item_attributes(service, chunk.paths, cancellable);
            Found out;
            if (attributes) {
              for (std::size_t i = 0; i < chunk.paths.size(); ++i) {
                if (!(*attributes)[i]) continue;  // gone meanwhile
                if (chunk.locked[i]) {
                  out.push_back({std::move(*(*attributes)[i]), std::unexpected(locked_error())});
                  continue;
                }
                // `values` is null only when the chunk has no unlocked path, and then the locked
                // branch above has dealt with each item, so this lookup never gets a null table.
                auto* value = static_cast<SecretValue*>(g_hash_table_lookup(values, chunk.paths[i].c_str()));
                if (value == nullptr) {
                  out.push_back({std::move(*(*attributes)[i]),
                                 std::unexpected(SecretError{"the keyring gave no value for the secret"})});
                  continue;
                }
                gsize length = 0;
                const gchar* bytes = secret_value_get(value, &length);
                out.push_back({std::move(*(*attributes)[i]),
                               std::optional<base::SecretString>(base::SecretString(std::string_view(bytes, length)))});
              }
            }
            if (values != nullptr) g_hash_table_unref(values);  // wipes libsecret's copies
            if (!attributes) return std::unexpected(std::move(attributes.error()));
            return out;
          });
        },
        std::max(left, std::chrono::milliseconds(1)));
    if (!found) {
      read.unread = std::move(found.error());
      break;
    }
    for (FoundSecret& secret : *found) {
      auto known = seen.find(secret.attributes);
      if (known == seen.end()) {
        // Remembers a position and not a pointer, since `read.found` may move its elements as it
        // grows.
        seen.emplace(secret.attributes, read.found.size());
        read.found.push_back(std::move(secret));
      } else if (!read.found[known->second].value && secret.value) {
        // A readable value takes the place of an error, while of two readable ones the first
        // stays. `seen` lives across the chunks, so this holds for copies read in different calls
        // too.
        read.found[known->second] = std::move(secret);
      }
    }
  }
  return read;
}

// Makes the changes in the order of the batch's fields and stops at the first failure, so
// `removed` and `stored` count from the front and a caller can resume after them. Unlike a single
// transaction, the changes made before a failure stay made.
BatchOutcome SecretServiceStore::apply(const SecretBatch& batch) {
  using Clock = std::chrono::steady_clock;
  BatchOutcome outcome;
  if (auto refused = oversized_value(batch)) {
    outcome.error = std::move(refused);
    return outcome;
  }
  // An empty sweep would match each item of the schema and remove all but the kept and the newly
  // stored ones. It is refused before any removal or store is made.
  if (batch.sweep && batch.sweep->empty()) {
    outcome.error = SecretError{"a removal must name the secrets it removes"};
    return outcome;
  }
  // One deadline serves all three phases, so time one leaves over helps the next. 120 removals, 30
  // stores and a sweep get the timeout plus 1200, 1500 and 100 ms.
  const Clock::time_point deadline = Clock::now() + timeout_ + kPerRemoval * batch.removals.size() +
                                     kPerStore * batch.stores.size() +
                                     (batch.sweep ? kPerRemoval * 10 : Clock::duration());
  // What is left, in whole milliseconds, or none once that reaches 0; each chunk passes it to call
  // as its own limit.
  const auto left = [&]() -> std::optional<std::chrono::milliseconds> {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (rest.count() <= 0) return std::nullopt;
    return rest;
  };

  // Exactly the secret each names: found by all its attributes, and removed
  // only when it has no others.
  while (outcome.removed < batch.removals.size()) {
    auto wait = left();
    if (!wait) {
      outcome.error = late_error();
      return outcome;
    }
    const std::size_t from = outcome.removed;
    // 120 removals go in chunks of 50, 50 and 20. A chunk that fails ends the batch, so `from`
    // only moves past complete ones.
    const std::size_t count = std::min(kRemovalChunk, batch.removals.size() - from);
    std::vector<Attributes> chunk(batch.removals.begin() + static_cast<std::ptrdiff_t>(from),
                                  batch.removals.begin() + static_cast<std::ptrdiff_t>(from + count));
    // Shared with the job rather than kept on this stack: a job whose caller has given up goes on
    // counting into it.
    auto made = std::make_shared<std::atomic<std::size_t>>(0);
    auto done = call<void>(
        [chunk, made, deadline](Schema& schema, GCancellable* cancellable) {
          return with_service<void>(cancellable, [&](SecretService* service) -> SecretResult<void> {
            // Starts at the count and not at 0, so that a second attempt by with_service goes on
            // behind the removals already made.
            for (std::size_t i = made->load(); i < chunk.size(); ++i) {
              // By now the caller is no longer waiting. Ending here frees the thread, which call
              // treats as busy until an abandoned job returns.
              if (Clock::now() > deadline) return std::unexpected(late_error());
              auto items = schema.items(service, chunk[i], false, cancellable);
              if (!items) return std::unexpected(std::move(items.error()));
              std::optional<SecretError> failed;
              items->each([&](SecretItem* item) {
                // The search also finds items carrying more attributes than asked for; only one
                // whose map is equal is removed. This is tested before the lock, so a locked item
                // of another name does not fail the batch.
                if (failed || attributes_of(item) != chunk[i]) return;
                if (secret_item_get_locked(item)) {
                  failed = locked_error();
                  return;
                }
                GlibError error;
                if (secret_item_delete_sync(item, cancellable, error.out()) == FALSE) {
                  failed = error_of(error, false, "the keyring kept the secret");
                }
              });
              if (failed) return std::unexpected(std::move(*failed));
              // Counted when nothing was found as well: a secret that is already gone needs no
              // removal.
              made->fetch_add(1);
            }
            return {};
          });
        },
        *wait);
    // What the keyring's thread made is counted there, one change at a
    // time: a call that timed out still tells how far it got.
    outcome.removed = from + std::min(made->load(), count);
    if (!done) {
      outcome.error = std::move(done.error());
      return outcome;
    }
  }

  while (outcome.stored < batch.stores.size()) {
    auto wait = left();
    if (!wait) {
      outcome.error = late_error();
      return outcome;
    }
    const std::size_t from = outcome.stored;
    // 30 stores go in chunks of 20 and 10.
    const std::size_t count = std::min(kStoreChunk, batch.stores.size() - from);
    std::vector<NewSecret> chunk(batch.stores.begin() + static_cast<std::ptrdiff_t>(from),
                                 batch.stores.begin() + static_cast<std::ptrdiff_t>(from + count));
    auto made = std::make_shared<std::atomic<std::size_t>>(0);
    auto done = call<void>(
        [chunk = std::move(chunk), made, deadline](Schema& schema, GCancellable* cancellable) {
          return with_service<void>(cancellable, [&](SecretService* service) -> SecretResult<void> {
            GlibError error;
            // Looked up anew for each chunk, and its lock state after it, because the user may
            // lock the keyring between two calls.
            Ref<SecretCollection> collection(
                secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, cancellable, error.out()));
            if (error) return std::unexpected(error_of(error, false, "the keyring gave no default collection"));
            if (collection.get() == nullptr) {
              return std::unexpected(
                  SecretError{"the keyring has no default collection", SecretFailure::no_default_collection});
            }
            auto locked =
                collection_locked(service, g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get())), cancellable);
            if (!locked) return std::unexpected(std::move(locked.error()));
            if (*locked) return std::unexpected(locked_error());
            // Resumes at the count, as the removals do. The store that failed is made again, which
            // REPLACE allows without leaving a second item.
            for (std::size_t i = made->load(); i < chunk.size(); ++i) {
              if (Clock::now() > deadline) return std::unexpected(late_error());
              const NewSecret& secret = chunk[i];
              AttributeTable table(secret.attributes);
              SecretValue* value = secret_value_new(secret.value.expose().data(),
                                                    static_cast<gssize>(secret.value.size()), "text/plain");
              GlibError failed;
              Ref<SecretItem> item(secret_item_create_sync(collection.get(), &schema.schema, table.get(),
                                                           secret.label.c_str(), value, SECRET_ITEM_CREATE_REPLACE,
                                                           cancellable, failed.out()));
              secret_value_unref(value);
              if (item.get() == nullptr)
                return std::unexpected(error_of(failed, false, "the keyring refused the secret"));
              // Counted only after the keyring has accepted the item, so `stored` never includes a
              // value it refused.
              made->fetch_add(1);
            }
            return {};
          });
        },
        *wait);
    outcome.stored = from + std::min(made->load(), count);
    if (!done) {
      outcome.error = std::move(done.error());
      return outcome;
    }
  }

  // Reached only when each removal and store has been made, so a batch that fails to store the new
  // secrets does not sweep away the old ones.
  if (batch.sweep) {
    auto wait = left();
    if (!wait) {
      outcome.error = late_error();
      return outcome;
    }
    std::vector<Attributes> kept = batch.kept;
    // The sweep would otherwise remove what this same batch has just stored, wherever that matches
    // it.
    for (const NewSecret& secret : batch.stores) kept.push_back(secret.attributes);
    auto done = call<void>(
        [sweep = *batch.sweep, kept = std::move(kept), deadline](Schema& schema, GCancellable* cancellable) {
          return with_service<void>(cancellable, [&](SecretService* service) -> SecretResult<void> {
            auto items = schema.items(service, sweep, false, cancellable);
            if (!items) return std::unexpected(std::move(items.error()));
            bool locked = false;
            std::optional<SecretError> failed;
            items->each([&](SecretItem* item) {
              if (failed) return;
              // Spared items are passed over before the lock is looked at, so a locked secret that
              // is to stay does not fail the sweep.
              if (std::ranges::find(kept, attributes_of(item)) != kept.end()) return;
              if (Clock::now() > deadline) {
                failed = late_error();
                return;
              }
              if (secret_item_get_locked(item)) {
                // The sweep goes on past a locked item and fails at the end. `swept` then stays
                // false although other items may be gone; sweeping again finds only those left.
                locked = true;
                return;
              }
              GlibError error;
              if (secret_item_delete_sync(item, cancellable, error.out()) == FALSE) {
                failed = error_of(error, false, "the keyring kept the secret");
              }
            });
            if (failed) return std::unexpected(std::move(*failed));
            if (locked) return std::unexpected(locked_error());
            return {};
          });
        },
        *wait);
    if (!done) {
      outcome.error = std::move(done.error());
      return outcome;
    }
    outcome.swept = true;
  }
  return outcome;
}

}  // namespace platform::secrets
