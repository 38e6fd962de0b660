#include "platform/secrets/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <cstring>
#include <mutex>

namespace platform::secrets {
namespace {

// GLib's failure as our error, releasing it.
SecretError take_error(GError* error, std::string_view fallback) {
  SecretError out{error != nullptr && error->message != nullptr ? std::string(error->message) : std::string(fallback)};
  if (error != nullptr) g_error_free(error);
  return out;
}

// A GHashTable view of `attributes` (libsecret's "v" calls take one); it
// borrows the texts, so `attributes` must outlive it.
class AttributeTable {
 public:
  explicit AttributeTable(const Attributes& attributes) : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    for (const auto& [key, value] : attributes) {
      g_hash_table_insert(table_, const_cast<char*>(key.c_str()), const_cast<char*>(value.c_str()));
    }
  }
  AttributeTable(const AttributeTable&) = delete;
  AttributeTable& operator=(const AttributeTable&) = delete;
  ~AttributeTable() { g_hash_table_unref(table_); }
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

}  // namespace

struct SecretServiceStore::Schema {
  // One call at a time: the commands' thread and the runtime's may ask at
  // once, and libsecret's shared service connection is best not raced.
  std::mutex calls;
  std::string name;
  std::vector<std::string> attribute_names;
  SecretSchema schema{};
};

SecretServiceStore::SecretServiceStore(std::string schema_name, std::vector<std::string> attribute_names)
    : schema_(std::make_unique<Schema>()) {
  schema_->name = std::move(schema_name);
  schema_->attribute_names = std::move(attribute_names);
  schema_->schema.name = schema_->name.c_str();
  schema_->schema.flags = SECRET_SCHEMA_NONE;
  // libsecret's schema holds at most 32 attributes, the list ending at the
  // first without a name.
  const std::size_t count = std::min<std::size_t>(schema_->attribute_names.size(), 31);
  for (std::size_t i = 0; i < count; ++i) {
    schema_->schema.attributes[i].name = schema_->attribute_names[i].c_str();
    schema_->schema.attributes[i].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
  }
}

SecretServiceStore::~SecretServiceStore() = default;

bool SecretServiceStore::answers() {
  if (schema_->attribute_names.empty()) return false;
  // A value no secret carries: the look-up finds nothing, and completes only
  // when a service is there to answer it.
  const Attributes probe{{schema_->attribute_names.front(), "\x1f" "no such secret"}};
  return lookup(probe).has_value();
}

SecretResult<std::optional<base::SecretString>> SecretServiceStore::lookup(const Attributes& attributes) {
  std::lock_guard lock(schema_->calls);
  AttributeTable table(attributes);
  GError* error = nullptr;
  gchar* password = secret_password_lookupv_sync(&schema_->schema, table.get(), nullptr, &error);
  if (error != nullptr) {
    if (password != nullptr) secret_password_free(password);
    return std::unexpected(take_error(error, "the keyring did not answer"));
  }
  if (password == nullptr) return std::optional<base::SecretString>();
  std::optional<base::SecretString> value(base::SecretString(std::string_view(password, std::strlen(password))));
  secret_password_free(password);  // wipes the copy libsecret made
  return value;
}

SecretResult<void> SecretServiceStore::store(const Attributes& attributes, std::string_view label,
                                             std::string_view value) {
  AttributeTable table(attributes);
  const std::string label_text(label);
  // libsecret takes the value as a C string: a value holding a NUL byte
  // would be cut, so it is refused rather than stored shortened.
  if (value.find('\0') != std::string_view::npos) {
    return std::unexpected(SecretError{"a secret value holding a NUL character cannot be kept in the keyring"});
  }
  std::string terminated(value);
  std::lock_guard lock(schema_->calls);
  GError* error = nullptr;
  const gboolean stored = secret_password_storev_sync(&schema_->schema, table.get(), SECRET_COLLECTION_DEFAULT,
                                                      label_text.c_str(), terminated.c_str(), nullptr, &error);
  base::SecretString wiped(std::move(terminated));  // takes the copy over and wipes it on destruction
  if (!stored || error != nullptr) return std::unexpected(take_error(error, "the keyring refused the secret"));
  return {};
}

SecretResult<void> SecretServiceStore::remove(const Attributes& match) {
  std::lock_guard lock(schema_->calls);
  AttributeTable table(match);
  GError* error = nullptr;
  secret_password_clearv_sync(&schema_->schema, table.get(), nullptr, &error);
  if (error != nullptr) return std::unexpected(take_error(error, "the keyring did not answer"));
  return {};
}

SecretResult<std::vector<Attributes>> SecretServiceStore::search(const Attributes& match) {
  std::lock_guard lock(schema_->calls);
  AttributeTable table(match);
  GError* error = nullptr;
  GList* items = secret_password_searchv_sync(&schema_->schema, table.get(), SECRET_SEARCH_ALL, nullptr, &error);
  if (error != nullptr) {
    g_list_free_full(items, g_object_unref);
    return std::unexpected(take_error(error, "the keyring did not answer"));
  }
  std::vector<Attributes> out;
  for (GList* entry = items; entry != nullptr; entry = entry->next) {
    GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(entry->data));
    if (attributes == nullptr) continue;
    Attributes found;
    GHashTableIter it;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&it, attributes);
    while (g_hash_table_iter_next(&it, &key, &value)) {
      const std::string name(static_cast<const char*>(key));
      if (name == "xdg:schema") continue;
      found.emplace(name, static_cast<const char*>(value));
    }
    g_hash_table_unref(attributes);
    out.push_back(std::move(found));
  }
  g_list_free_full(items, g_object_unref);
  return out;
}

}  // namespace platform::secrets
