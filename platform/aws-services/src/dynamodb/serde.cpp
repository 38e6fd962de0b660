/*
 * Turns DynamoDB request structs into JSON text and reads reply bodies back into structs. On the
 * way out, each serialize overload opens one object, adds members through the put and write
 * helpers, and takes the finished text from the writer. On the way in, read_body starts a reader
 * and read_object passes each member name to a callback, which picks a field or skips the value.
 * Writer and reader are streams shared by reference, so the order of calls is the order of the
 * text, and a read callback has to consume exactly the one value that belongs to its name. A false
 * result from a reader is passed up at once and fails the whole reply.
 */
#include "serde.hpp"

#include "platform/aws/dynamodb/attribute_value_json.hpp"
#include "platform/aws/json_reader.hpp"
#include "platform/aws/json_writer.hpp"

namespace platform::aws::dynamodb::serde {

namespace {

// ---- writing ----

void put(JsonWriter& w, std::string_view key, const std::string& v) {
  w.key(key);
  w.string(v);
}
// An empty optional writes neither name nor value, so the member is absent from the request and
// not null. An optional holding an empty string still writes "".
void put(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) put(w, key, *v);
}
void put(JsonWriter& w, std::string_view key, const std::optional<bool>& v) {
  // Presence is tested, not the value: an optional holding false writes the member with false.
  if (!v) return;
  w.key(key);
  w.boolean(*v);
}
// Taken by value so that an optional of a narrower integer converts on the way in. As another put
// overload it would compete with the optional<bool> one, since such an optional converts to both.
void put_int(JsonWriter& w, std::string_view key, std::optional<std::int64_t> v) {
  // A zero is a value like the others and is written; the member is left out when nothing is set.
  if (!v) return;
  w.key(key);
  w.number(*v);
}
// Writes the map even when it has no entries, as an empty object. The optional overload below
// decides whether there is a map to write at all.
void put(JsonWriter& w, std::string_view key, const AttributeMap& v) {
  w.key(key);
  write_attribute_map(w, v);
}
void put(JsonWriter& w, std::string_view key, const std::optional<AttributeMap>& v) {
  if (v) put(w, key, *v);
}
void put(JsonWriter& w, std::string_view key, const std::optional<NameMap>& v) {
  if (!v) return;
  w.key(key);
  w.begin_object();
  // Both the names and their values are plain strings, so this calls the string overload once per
  // entry, inside the nested object. A map that is set but empty gives {}.
  for (const auto& [k, name] : *v) put(w, k, name);
  w.end_object();
}
// An empty vector gives [], while an unset optional vector, handled below, gives no member.
void put(JsonWriter& w, std::string_view key, const std::vector<std::string>& v) {
  w.key(key);
  w.begin_array();
  for (const auto& s : v) w.string(s);
  w.end_array();
}
void put(JsonWriter& w, std::string_view key, const std::optional<std::vector<std::string>>& v) {
  if (v) put(w, key, *v);
}

// Writes the member name as well as the array, so the caller must have an object open and must not
// write the key itself. Elements keep the vector's order. For example, a table keyed by "id" gives
// "KeySchema":[{"AttributeName":"id","KeyType":"HASH"}].
void write_key_schema(JsonWriter& w, const std::vector<KeySchemaElement>& schema) {
  w.key("KeySchema");
  w.begin_array();
  for (const auto& e : schema) {
    w.begin_object();
    put(w, "AttributeName", e.attribute_name);
    put(w, "KeyType", e.key_type);
    w.end_object();
  }
  w.end_array();
}

// The member and its braces are written whatever the fields hold; unset fields just leave the
// object shorter.
void write_projection(JsonWriter& w, const Projection& p) {
  w.key("Projection");
  w.begin_object();
  put(w, "ProjectionType", p.projection_type);
  put(w, "NonKeyAttributes", p.non_key_attributes);
  w.end_object();
}

// Takes the struct itself, so a caller with an optional has to test it first. write_on_demand
// below takes the optional and makes that test on its own.
void write_throughput(JsonWriter& w, const ProvisionedThroughput& t) {
  w.key("ProvisionedThroughput");
  w.begin_object();
  put_int(w, "ReadCapacityUnits", t.read_capacity_units);
  put_int(w, "WriteCapacityUnits", t.write_capacity_units);
  w.end_object();
}

void write_on_demand(JsonWriter& w, const std::optional<OnDemandThroughput>& t) {
  // The test comes before the key is written: a key with no value after it would break the JSON.
  if (!t) return;
  w.key("OnDemandThroughput");
  w.begin_object();
  put_int(w, "MaxReadRequestUnits", t->max_read_request_units);
  put_int(w, "MaxWriteRequestUnits", t->max_write_request_units);
  w.end_object();
}

// Writes the value alone. The caller writes the table name as the key first, as the RequestItems
// loop of the batch get request does.
void write_keys_and_attributes(JsonWriter& w, const KeysAndAttributes& k) {
  w.begin_object();
  w.key("Keys");
  w.begin_array();
  // Each key is a whole attribute map, since a table with a sort key needs two attributes to name
  // one item. The maps go straight into the array, without member names.
  for (const auto& key : k.keys) write_attribute_map(w, key);
  w.end_array();
  put(w, "ConsistentRead", k.consistent_read);
  put(w, "ProjectionExpression", k.projection_expression);
  put(w, "ExpressionAttributeNames", k.expression_attribute_names);
  put(w, "AttributesToGet", k.attributes_to_get);
  w.end_object();
}

// Writes one element of a table's write list. The two kinds are tested separately, so what is set
// is what is written: a put gives {"PutRequest":{"Item":{...}}} and a delete gives
// {"DeleteRequest":{"Key":{...}}}.
void write_write_request(JsonWriter& w, const WriteRequest& r) {
  w.begin_object();
  if (r.put_request) {
    w.key("PutRequest");
    w.begin_object();
    put(w, "Item", r.put_request->item);
    w.end_object();
  }
  if (r.delete_request) {
    w.key("DeleteRequest");
    w.begin_object();
    put(w, "Key", r.delete_request->key);
    w.end_object();
  }
  w.end_object();
}

// Writes the members that the four transaction actions have in common, with no braces: the caller
// has the action's object open and closes it afterwards. The condition expression itself is left
// to the caller. It is a template because the actions are separate types that share these field
// names.
template <class Action>
void write_conditional(JsonWriter& w, const Action& a) {
  put(w, "ExpressionAttributeNames", a.expression_attribute_names);
  put(w, "ExpressionAttributeValues", a.expression_attribute_values);
  put(w, "ReturnValuesOnConditionCheckFailure", a.return_values_on_condition_check_failure);
}

// ---- reading ----

template <class OnKey>
bool read_object(JsonReader& in, OnKey&& on_key) {
  // A null in place of the object succeeds without a callback, so the target keeps the values it
  // had.
  if (in.peek() == JsonReader::Kind::null) return in.read_null();
  if (!in.begin_object()) return false;
  while (auto key = in.next_key()) {
    // The name is copied because the callback reads on through the same reader while it still
    // compares the name.
    std::string name(*key);
    if (!on_key(name)) return false;
  }
  // The loop ends both at the closing brace and on an error, so failed() is what tells them apart.
  return !in.failed();
}

// A member that may be null: null leaves `v` empty, anything else is read
// into a fresh value by `read_one`.
template <class T, class ReadOne>
bool get_nullable(JsonReader& in, std::optional<T>& v, ReadOne&& read_one) {
  if (in.peek() == JsonReader::Kind::null) return in.read_null();
  // The value is made before it is read, so read_one can fill it in place. If read_one fails, the
  // optional stays set with whatever was read so far, and the false result tells the caller not to
  // use it.
  v.emplace();
  return read_one(in, *v);
}

// The readers for optional scalars follow one pattern: null succeeds and does not touch the field,
// and otherwise the reader's own optional is stored.
bool get(JsonReader& in, std::optional<std::string>& v) {
  if (in.peek() == JsonReader::Kind::null) return in.read_null();
  v = in.read_string();
  // The stored optional doubles as the result: a value that could not be read leaves it empty and
  // makes the call fail.
  return v.has_value();
}
// For fields with no absent state. There is no branch for null, so the reader has to deliver a
// string; on failure the field keeps its old value.
bool get(JsonReader& in, std::string& v) {
  auto s = in.read_string();
  if (!s) return false;
  v = std::move(*s);
  return true;
}
bool get(JsonReader& in, std::optional<bool>& v) {
  if (in.peek() == JsonReader::Kind::null) return in.read_null();
  v = in.read_bool();
  return v.has_value();
}
bool get(JsonReader& in, bool& v) {
  auto b = in.read_bool();
  if (!b) return false;
  v = *b;
  return true;
}
bool get(JsonReader& in, std::optional<std::int64_t>& v) {
  if (in.peek() == JsonReader::Kind::null) return in.read_null();
  v = in.read_int64();
  return v.has_value();
}
bool get(JsonReader& in, std::int32_t& v) {
  auto n = in.read_int64();
  if (!n) return false;
  v = static_cast<std::int32_t>(*n);
  return true;
}
bool get(JsonReader& in, std::optional<double>& v) {
  if (in.peek() == JsonReader::Kind::null) return in.read_null();
  v = in.read_double();
  return v.has_value();
}
// Hands the map to the attribute reader shared with the rest of the library, after the null test
// that the reader itself does not make for its callers here.
bool get(JsonReader& in, std::optional<AttributeMap>& v) {
  return get_nullable(in, v, [](JsonReader& r, AttributeMap& m) { return read_attribute_map(r, m); });
}

// Reads an array into an optional vector, so a missing or null list can be told from an empty one:
// [] leaves the optional set with no elements. read_one must consume exactly one element per call.
template <class T, class ReadOne>
bool get_list(JsonReader& in, std::optional<std::vector<T>>& v, ReadOne&& read_one) {
  return get_nullable(in, v, [&](JsonReader& r, std::vector<T>& list) {
    if (!r.begin_array()) return false;
    while (r.next_element()) {
      // A new item for each element, so a member absent from one element does not inherit the
      // value from the element before.
      T item{};
      if (!read_one(r, item)) return false;
      list.push_back(std::move(item));
    }
    // next_element also stops on an error, so a list cut short is reported here and not taken as
    // complete.
    return !r.failed();
  });
}
// The same list where no "absent" state is kept: null leaves `list` as it is.
template <class T, class ReadOne>
bool get_list(JsonReader& in, std::vector<T>& list, ReadOne&& read_one) {
  // Reading into a temporary keeps `list` unchanged if the read fails partway, and a successful
  // read replaces the old elements instead of adding to them. The call below picks the optional
  // overload by the type of the temporary.
  std::optional<std::vector<T>> tmp;
  if (!get_list(in, tmp, read_one)) return false;
  if (tmp) list = std::move(*tmp);
  return true;
}
// Reads an object whose member names are data, such as table or index names, and not fixed fields.
// The names become the map keys, and read_one reads the value of each.
template <class T, class ReadOne>
bool get_map(JsonReader& in, std::optional<std::map<std::string, T>>& v, ReadOne&& read_one) {
  return get_nullable(in, v, [&](JsonReader& r, std::map<std::string, T>& map) {
    return read_object(r, [&](const std::string& key) {
      T item{};
      if (!read_one(r, item)) return false;
      // A name that appears twice keeps the later value. The item is stored after it has been read
      // completely, so a failed one never enters the map.
      map.insert_or_assign(key, std::move(item));
      return true;
    });
  });
}

bool get(JsonReader& in, std::optional<std::vector<std::string>>& v) {
  return get_list(in, v, [](JsonReader& r, std::string& s) { return get(r, s); });
}

// Shows the shape of the struct readers below: compare the name, read the matching field, and skip
// what is not known. Members may come in whatever order, and a member added by the service later
// does not fail the reply.
bool read_key_element(JsonReader& in, KeySchemaElement& e) {
  return read_object(in, [&](const std::string& k) {
    if (k == "AttributeName") return get(in, e.attribute_name);
    if (k == "KeyType") return get(in, e.key_type);
    return in.skip();
  });
}
bool get(JsonReader& in, std::optional<std::vector<KeySchemaElement>>& v) { return get_list(in, v, read_key_element); }

bool read_projection(JsonReader& in, Projection& p) {
  return read_object(in, [&](const std::string& k) {
    if (k == "ProjectionType") return get(in, p.projection_type);
    if (k == "NonKeyAttributes") return get(in, p.non_key_attributes);
    return in.skip();
  });
}
bool get(JsonReader& in, std::optional<Projection>& v) { return get_nullable(in, v, read_projection); }

bool get(JsonReader& in, std::optional<ProvisionedThroughputDescription>& v) {
  // The lambda uses its own parameter r, which is the same reader as `in`, passed through by
  // get_nullable.
  return get_nullable(in, v, [](JsonReader& r, ProvisionedThroughputDescription& d) {
    return read_object(r, [&](const std::string& k) {
      if (k == "ReadCapacityUnits") return get(r, d.read_capacity_units);
      if (k == "WriteCapacityUnits") return get(r, d.write_capacity_units);
      if (k == "NumberOfDecreasesToday") return get(r, d.number_of_decreases_today);
      return r.skip();
    });
  });
}

bool get(JsonReader& in, std::optional<OnDemandThroughput>& v) {
  return get_nullable(in, v, [](JsonReader& r, OnDemandThroughput& t) {
    return read_object(r, [&](const std::string& k) {
      if (k == "MaxReadRequestUnits") return get(r, t.max_read_request_units);
      if (k == "MaxWriteRequestUnits") return get(r, t.max_write_request_units);
      return r.skip();
    });
  });
}

// Reads one global index of a table. It can be passed by name to get_list because it takes the
// reader and one element by reference and returns whether the read succeeded.
bool read_gsi(JsonReader& in, GlobalSecondaryIndexDescription& d) {
  return read_object(in, [&](const std::string& k) {
    if (k == "IndexName") return get(in, d.index_name);
    if (k == "IndexArn") return get(in, d.index_arn);
    if (k == "IndexStatus") return get(in, d.index_status);
    if (k == "Backfilling") return get(in, d.backfilling);
    // The overload is chosen by the field's type, so the nested list, projection and throughput
    // objects read themselves with the functions above.
    if (k == "KeySchema") return get(in, d.key_schema);
    if (k == "Projection") return get(in, d.projection);
    if (k == "ItemCount") return get(in, d.item_count);
    if (k == "IndexSizeBytes") return get(in, d.index_size_bytes);
    if (k == "ProvisionedThroughput") return get(in, d.provisioned_throughput);
    if (k == "OnDemandThroughput") return get(in, d.on_demand_throughput);
    return in.skip();
  });
}

// Has no status, backfilling or throughput branches, unlike the global index reader; if such
// members came they would be skipped.
bool read_lsi(JsonReader& in, LocalSecondaryIndexDescription& d) {
  return read_object(in, [&](const std::string& k) {
    if (k == "IndexName") return get(in, d.index_name);
    if (k == "IndexArn") return get(in, d.index_arn);
    if (k == "KeySchema") return get(in, d.key_schema);
    if (k == "Projection") return get(in, d.projection);
    if (k == "ItemCount") return get(in, d.item_count);
    if (k == "IndexSizeBytes") return get(in, d.index_size_bytes);
    return in.skip();
  });
}

// Reads the description used by the describe, create and delete table replies. Small nested
// objects are read in place with an inner callback, while those with a reader of their own go
// through get or get_list.
bool read_table_description(JsonReader& in, TableDescription& t) {
  return read_object(in, [&](const std::string& k) {
    if (k == "TableName") return get(in, t.table_name);
    if (k == "TableArn") return get(in, t.table_arn);
    if (k == "TableId") return get(in, t.table_id);
    if (k == "TableStatus") return get(in, t.table_status);
    if (k == "ItemCount") return get(in, t.item_count);
    if (k == "TableSizeBytes") return get(in, t.table_size_bytes);
    if (k == "KeySchema") return get(in, t.key_schema);
    if (k == "AttributeDefinitions")
      return get_list(in, t.attribute_definitions, [](JsonReader& r, AttributeDefinition& d) {
        // The inner callback takes its own name parameter; comparing `k` here would test the outer
        // member's name instead.
        return read_object(r, [&](const std::string& key) {
          if (key == "AttributeName") return get(r, d.attribute_name);
          if (key == "AttributeType") return get(r, d.attribute_type);
          return r.skip();
        });
      });
    if (k == "BillingModeSummary") {
      // Set before its object is read, because the inner callback writes through the pointer. The
      // summary is therefore present with default fields when the object has no known members.
      t.billing_mode_summary.emplace();
      return read_object(in, [&](const std::string& key) {
        if (key == "BillingMode") return get(in, t.billing_mode_summary->billing_mode);
        if (key == "LastUpdateToPayPerRequestDateTime")
          return get(in, t.billing_mode_summary->last_update_to_pay_per_request_date_time);
        return in.skip();
      });
    }
    if (k == "ProvisionedThroughput") return get(in, t.provisioned_throughput);
    if (k == "GlobalSecondaryIndexes") return get_list(in, t.global_secondary_indexes, read_gsi);
    if (k == "LocalSecondaryIndexes") return get_list(in, t.local_secondary_indexes, read_lsi);
    if (k == "CreationDateTime") return get(in, t.creation_date_time);
    if (k == "StreamSpecification") {
      // Made first for the same reason as the billing summary: the callback below dereferences it.
      t.stream_specification.emplace();
      return read_object(in, [&](const std::string& key) {
        if (key == "StreamEnabled") return get(in, t.stream_specification->stream_enabled);
        if (key == "StreamViewType") return get(in, t.stream_specification->stream_view_type);
        return in.skip();
      });
    }
    if (k == "LatestStreamArn") return get(in, t.latest_stream_arn);
    if (k == "LatestStreamLabel") return get(in, t.latest_stream_label);
    if (k == "TableClassSummary") {
      t.table_class_summary.emplace();
      return read_object(in, [&](const std::string& key) {
        if (key == "TableClass") return get(in, t.table_class_summary->table_class);
        return in.skip();
      });
    }
    if (k == "DeletionProtectionEnabled") return get(in, t.deletion_protection_enabled);
    if (k == "OnDemandThroughput") return get(in, t.on_demand_throughput);
    return in.skip();
  });
}

bool get(JsonReader& in, std::optional<TableDescription>& v) { return get_nullable(in, v, read_table_description); }

// Reads the units of one table or one index. read_consumed uses it both for its single "Table"
// object and for the values of its index maps.
bool read_capacity(JsonReader& in, Capacity& c) {
  return read_object(in, [&](const std::string& k) {
    if (k == "ReadCapacityUnits") return get(in, c.read_capacity_units);
    if (k == "WriteCapacityUnits") return get(in, c.write_capacity_units);
    if (k == "CapacityUnits") return get(in, c.capacity_units);
    return in.skip();
  });
}

bool read_consumed(JsonReader& in, ConsumedCapacity& c) {
  return read_object(in, [&](const std::string& k) {
    if (k == "TableName") return get(in, c.table_name);
    if (k == "CapacityUnits") return get(in, c.capacity_units);
    if (k == "ReadCapacityUnits") return get(in, c.read_capacity_units);
    if (k == "WriteCapacityUnits") return get(in, c.write_capacity_units);
    // The total units and the breakdown by table and index are separate members, and each is
    // stored as the reply gives it; nothing is added up here.
    if (k == "Table") {
      c.table.emplace();
      return read_capacity(in, *c.table);
    }
    // The member names inside are index names, so this is a map and not a struct with fixed
    // fields.
    if (k == "LocalSecondaryIndexes") return get_map(in, c.local_secondary_indexes, read_capacity);
    if (k == "GlobalSecondaryIndexes") return get_map(in, c.global_secondary_indexes, read_capacity);
    return in.skip();
  });
}
bool get(JsonReader& in, std::optional<ConsumedCapacity>& v) { return get_nullable(in, v, read_consumed); }
// The list form serves replies that cover several tables, the single form above those that concern
// one. The field's type decides which is called.
bool get(JsonReader& in, std::optional<std::vector<ConsumedCapacity>>& v) { return get_list(in, v, read_consumed); }

bool read_metrics(JsonReader& in, ItemCollectionMetrics& m) {
  return read_object(in, [&](const std::string& k) {
    if (k == "ItemCollectionKey") return get(in, m.item_collection_key);
    if (k == "SizeEstimateRangeGB")
      return get_list(in, m.size_estimate_range_gb, [](JsonReader& r, double& d) {
        auto v = r.read_double();
        if (!v) return false;
        d = *v;
        return true;
      });
    return in.skip();
  });
}
bool get(JsonReader& in, std::optional<ItemCollectionMetrics>& v) { return get_nullable(in, v, read_metrics); }
// Maps a table name to its list of metrics. The inner get_list is the plain vector overload, so a
// null list leaves an empty vector stored under its table's name.
bool get(JsonReader& in, std::optional<std::map<std::string, std::vector<ItemCollectionMetrics>>>& v) {
  return get_map(in, v, [](JsonReader& r, std::vector<ItemCollectionMetrics>& list) {
    return get_list(r, list, read_metrics);
  });
}

// A template so that it accepts both an optional vector and a plain one; get_list has an overload
// for each, and a null list leaves either as it was.
template <class Items>
bool read_item_list(JsonReader& in, Items& v) {
  return get_list(in, v, [](JsonReader& r, AttributeMap& m) { return read_attribute_map(r, m); });
}

// The counterpart of write_keys_and_attributes. It fills the same struct with the same member
// names, so keys the service left unprocessed can be put into a new batch request unchanged.
bool read_keys_and_attributes(JsonReader& in, KeysAndAttributes& k) {
  return read_object(in, [&](const std::string& key) {
    if (key == "Keys") return read_item_list(in, k.keys);
    if (key == "ConsistentRead") return get(in, k.consistent_read);
    if (key == "ProjectionExpression") return get(in, k.projection_expression);
    if (key == "ExpressionAttributeNames") {
      k.expression_attribute_names.emplace();
      return read_object(in, [&](const std::string& name) {
        std::string value;
        // Read into a local first, so that a value that is not a string fails the reply without
        // leaving an entry for its name.
        if (!get(in, value)) return false;
        k.expression_attribute_names->insert_or_assign(name, std::move(value));
        return true;
      });
    }
    if (key == "AttributesToGet") return get(in, k.attributes_to_get);
    return in.skip();
  });
}

// The counterpart of write_write_request: it fills the same struct, so unprocessed writes can be
// sent again as they came.
bool read_write_request(JsonReader& in, WriteRequest& w) {
  return read_object(in, [&](const std::string& k) {
    if (k == "PutRequest") {
      w.put_request.emplace();
      return read_object(in, [&](const std::string& key) {
        // The item is a plain map and not an optional one, so it goes directly to the attribute
        // reader instead of through get.
        return key == "Item" ? read_attribute_map(in, w.put_request->item) : in.skip();
      });
    }
    if (k == "DeleteRequest") {
      w.delete_request.emplace();
      return read_object(in, [&](const std::string& key) {
        return key == "Key" ? read_attribute_map(in, w.delete_request->key) : in.skip();
      });
    }
    return in.skip();
  });
}

// The outer map has one entry per table name, and the inner vector keeps that table's writes in
// reply order.
bool get(JsonReader& in, std::optional<std::map<std::string, std::vector<WriteRequest>>>& v) {
  return get_map(in, v, [](JsonReader& r, std::vector<WriteRequest>& list) {
    return get_list(r, list, read_write_request);
  });
}

// Reads a whole reply body: an object whose members `on_key` handles.
template <class OnKey>
bool read_body(std::string_view body, OnKey&& on_key) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return true;  // empty reply
  JsonReader in(body);
  // Adds the reader to the callback's arguments, because the reader is created here and the caller
  // has no other way to reach it.
  if (!read_object(in, [&](const std::string& k) { return on_key(in, k); })) return false;
  // Text left over after the object makes the read fail, so {} followed by a second value is not
  // accepted.
  return in.at_end();
}

}  // namespace

// ---- requests ----

std::string serialize(const GetItemRequest& r) {
  // The writer collects the text, and take() hands it over after the outer object is closed. With
  // a table "t", a key "id" of string "7" and nothing else set, the result is
  // {"TableName":"t","Key":{"id":{"S":"7"}}}.
  JsonWriter w;
  w.begin_object();
  put(w, "TableName", r.table_name);
  put(w, "Key", r.key);
  put(w, "ConsistentRead", r.consistent_read);
  put(w, "ProjectionExpression", r.projection_expression);
  put(w, "ExpressionAttributeNames", r.expression_attribute_names);
  put(w, "ReturnConsumedCapacity", r.return_consumed_capacity);
  w.end_object();
  return w.take();
}

std::string serialize(const PutItemRequest& r) {
  JsonWriter w;
  w.begin_object();
  put(w, "TableName", r.table_name);
  // The whole item with its typed values, key attributes included, where the get, update and
  // delete requests write a "Key" map instead.
  put(w, "Item", r.item);
  put(w, "ConditionExpression", r.condition_expression);
  put(w, "ExpressionAttributeNames", r.expression_attribute_names);
  put(w, "ExpressionAttributeValues", r.expression_attribute_values);
  put(w, "ReturnValues", r.return_values);
  put(w, "ReturnConsumedCapacity", r.return_consumed_capacity);
  put(w, "ReturnItemCollectionMetrics", r.return_item_collection_metrics);
  put(w, "ReturnValuesOnConditionCheckFailure", r.return_values_on_condition_check_failure);
  w.end_object();
  return w.take();
}

std::string serialize(const UpdateItemRequest& r) {
  JsonWriter w;
  w.begin_object();
  put(w, "TableName", r.table_name);
  put(w, "Key", r.key);
  // The expressions go out as plain text. The # names and : values they mention are resolved by
  // the service from the two maps written below, so the three have to agree; nothing is checked
  // here.
  put(w, "UpdateExpression", r.update_expression);
  put(w, "ConditionExpression", r.condition_expression);
  put(w, "ExpressionAttributeNames", r.expression_attribute_names);
  put(w, "ExpressionAttributeValues", r.expression_attribute_values);
  put(w, "ReturnValues", r.return_values);
  put(w, "ReturnConsumedCapacity", r.return_consumed_capacity);
  put(w, "ReturnItemCollectionMetrics", r.return_item_collection_metrics);
  put(w, "ReturnValuesOnConditionCheckFailure", r.return_values_on_condition_check_failure);
  w.end_object();
  return w.take();
}

std::string serialize(const DeleteItemRequest& r) {
  JsonWriter w;
  w.begin_object();
  put(w, "TableName", r.table_name);
  put(w, "Key", r.key);
  put(w, "ConditionExpression", r.condition_expression);
  put(w, "ExpressionAttributeNames", r.expression_attribute_names);
  put(w, "ExpressionAttributeValues", r.expression_attribute_values);
  put(w, "ReturnValues", r.return_values);
  put(w, "ReturnConsumedCapacity", r.return_consumed_capacity);
  put(w, "ReturnItemCollectionMetrics", r.return_item_collection_metrics);
  put(w, "ReturnValuesOnConditionCheckFailure", r.return_values_on_condition_check_failure);
  w.end_object();
  return w.take();
}

std::string serialize(const ExecuteStatementRequest& r) {
  JsonWriter w;
  w.begin_object();
  put(w, "Statement", r.statement);
  // A parameter list that is set but empty is still written, as [].
  if (r.parameters) {
    w.key("Parameters");
    w.begin_array();
    // Parameters are matched to the question marks of the statement by position, so their order
    // must not change. Each is a bare typed value such as {"N":"5"}, not a map with attribute
    // names.
    for (const auto& p : *r.parameters) write_attribute_value(w, p);
    w.end_array();
  }
  put(w, "ConsistentRead", r.consistent_read);
  put(w, "NextToken", r.next_token);
  put_int(w, "Limit", r.limit);
  put(w, "ReturnConsumedCapacity", r.return_consumed_capacity);
  put(w, "ReturnValuesOnConditionCheckFailure", r.return_values_on_condition_check_failure);
  w.end_object();
  return w.take();
}

std::string serialize(const QueryRequest& r) {
  JsonWriter w;
  w.begin_object();
  put(w, "TableName", r.table_name);
  put(w, "IndexName", r.index_name);
  put(w, "Select", r.select);
  put_int(w, "Limit", r.limit);
  put(w, "ConsistentRead", r.consistent_read);
  put(w, "ScanIndexForward", r.scan_index_forward);
  // Takes the LastEvaluatedKey of the previous reply to go on with the next page; when unset, the
  // query starts from the beginning.
  put(w, "ExclusiveStartKey", r.exclusive_start_key);
  put(w, "ReturnConsumedCapacity", r.return_consumed_capacity);
  put(w, "ProjectionExpression", r.projection_expression);
  put(w, "FilterExpression", r.filter_expression);
  put(w, "KeyConditionExpression", r.key_condition_expression);
  put(w, "ExpressionAttributeNames", r.expression_attribute_names);
  put(w, "ExpressionAttributeValues", r.expression_attribute_values);
  w.end_object();
  return w.take();
}

std::string serialize(const ScanRequest& r) {
  JsonWriter w;
  w.begin_object();
  put(w, "TableName", r.table_name);
  put(w, "IndexName", r.index_name);
  put(w, "Select", r.select);
  put_int(w, "Limit", r.limit);
  // Segments count from zero, and put_int tests presence and not value, so the first of four
  // workers does send its number: "Segment":0,"TotalSegments":4.
  put_int(w, "Segment", r.segment);
  put_int(w, "TotalSegments", r.total_segments);
  put(w, "ConsistentRead", r.consistent_read);
  put(w, "ExclusiveStartKey", r.exclusive_start_key);
  put(w, "ReturnConsumedCapacity", r.return_consumed_capacity);
  put(w, "ProjectionExpression", r.projection_expression);
  put(w, "FilterExpression", r.filter_expression);
  put(w, "ExpressionAttributeNames", r.expression_attribute_names);
  put(w, "ExpressionAttributeValues", r.expression_attribute_values);
  w.end_object();
  return w.take();
}

std::string serialize(const DescribeTableRequest& r) {
  JsonWriter w;
  w.begin_object();
  put(w, "TableName", r.table_name);
  w.end_object();
  return w.take();
}

std::string serialize(const DescribeTimeToLiveRequest& r) {
  JsonWriter w;
  w.begin_object();
  put(w, "TableName", r.table_name);
  w.end_object();
  return w.take();
}

std::string serialize(const UpdateTimeToLiveRequest& r) {
  JsonWriter w;
  w.begin_object();
  put(w, "TableName", r.table_name);
  w.key("TimeToLiveSpecification");
  w.begin_object();
  w.key("Enabled");
  // Written directly and not through an optional, so false is sent as well; that is the value that
  // turns expiry off.
  w.boolean(r.time_to_live_specification.enabled);
  put(w, "AttributeName", r.time_to_live_specification.attribute_name);
  w.end_object();
  w.end_object();
  return w.take();
}

std::string serialize(const ListTablesRequest& r) {
  JsonWriter w;
  w.begin_object();
  // When neither field gives a member the body is still an object, {}, and not an empty text.
  put(w, "ExclusiveStartTableName", r.exclusive_start_table_name);
  put_int(w, "Limit", r.limit);
  w.end_object();
  return w.take();
}

std::string serialize(const CreateTableRequest& r) {
  JsonWriter w;
  w.begin_object();
  put(w, "TableName", r.table_name);
  // Definitions and key schema are written for every table, while the index lists below appear
  // when they are set. Each attribute used as a key by the table or an index has to be defined
  // here.
  w.key("AttributeDefinitions");
  w.begin_array();
  for (const auto& d : r.attribute_definitions) {
    w.begin_object();
    put(w, "AttributeName", d.attribute_name);
    put(w, "AttributeType", d.attribute_type);
    w.end_object();
  }
  w.end_array();
  write_key_schema(w, r.key_schema);
  if (r.local_secondary_indexes) {
    w.key("LocalSecondaryIndexes");
    w.begin_array();
    // A local index has no throughput of its own to write, because it shares that of the table.
    for (const auto& i : *r.local_secondary_indexes) {
      w.begin_object();
      put(w, "IndexName", i.index_name);
      write_key_schema(w, i.key_schema);
      write_projection(w, i.projection);
      w.end_object();
    }
    w.end_array();
  }
  if (r.global_secondary_indexes) {
    w.key("GlobalSecondaryIndexes");
    w.begin_array();
    for (const auto& i : *r.global_secondary_indexes) {
      w.begin_object();
      put(w, "IndexName", i.index_name);
      write_key_schema(w, i.key_schema);
      write_projection(w, i.projection);
      // Here the throughput belongs to the index. The same helper writes the table's own further
      // down, and the object open at the time decides which of the two it describes.
      if (i.provisioned_throughput) write_throughput(w, *i.provisioned_throughput);
      write_on_demand(w, i.on_demand_throughput);
      w.end_object();
    }
    w.end_array();
  }
  put(w, "BillingMode", r.billing_mode);
  // Written when set, whatever the billing mode says; keeping the two consistent is up to the
  // caller.
  if (r.provisioned_throughput) write_throughput(w, *r.provisioned_throughput);
  if (r.stream_specification) {
    w.key("StreamSpecification");
    w.begin_object();
    w.key("StreamEnabled");
    // Once a stream specification is given, its switch is always written, so a specification with
    // false differs from having none.
    w.boolean(r.stream_specification->stream_enabled);
    put(w, "StreamViewType", r.stream_specification->stream_view_type);
    w.end_object();
  }
  if (r.sse_specification) {
    w.key("SSESpecification");
    w.begin_object();
    put(w, "Enabled", r.sse_specification->enabled);
    put(w, "SSEType", r.sse_specification->sse_type);
    put(w, "KMSMasterKeyId", r.sse_specification->kms_master_key_id);
    w.end_object();
  }
  if (r.tags) {
    w.key("Tags");
    w.begin_array();
    // Tags go out as a list of Key and Value pairs, in the order given, and not as one object
    // keyed by tag name.
    for (const auto& t : *r.tags) {
      w.begin_object();
      put(w, "Key", t.key);
      put(w, "Value", t.value);
      w.end_object();
    }
    w.end_array();
  }
  put(w, "TableClass", r.table_class);
  put(w, "DeletionProtectionEnabled", r.deletion_protection_enabled);
  write_on_demand(w, r.on_demand_throughput);
  w.end_object();
  return w.take();
}

std::string serialize(const DeleteTableRequest& r) {
  JsonWriter w;
  w.begin_object();
  put(w, "TableName", r.table_name);
  w.end_object();
  return w.take();
}

std::string serialize(const BatchGetItemRequest& r) {
  JsonWriter w;
  w.begin_object();
  w.key("RequestItems");
  w.begin_object();
  // The table name is the member name, and the helper adds the value after it:
  // {"RequestItems":{"t":{"Keys":[...]}}}. The key call must come directly before the helper.
  for (const auto& [table, keys] : r.request_items) {
    w.key(table);
    write_keys_and_attributes(w, keys);
  }
  w.end_object();
  put(w, "ReturnConsumedCapacity", r.return_consumed_capacity);
  w.end_object();
  return w.take();
}

std::string serialize(const BatchWriteItemRequest& r) {
  JsonWriter w;
  w.begin_object();
  w.key("RequestItems");
  w.begin_object();
  // Each table has an array of writes, where the batch get request has one object per table. A
  // table with no writes still appears, with [].
  for (const auto& [table, writes] : r.request_items) {
    w.key(table);
    w.begin_array();
    for (const auto& one : writes) write_write_request(w, one);
    w.end_array();
  }
  w.end_object();
  put(w, "ReturnConsumedCapacity", r.return_consumed_capacity);
  put(w, "ReturnItemCollectionMetrics", r.return_item_collection_metrics);
  w.end_object();
  return w.take();
}

std::string serialize(const TransactGetItemsRequest& r) {
  JsonWriter w;
  w.begin_object();
  w.key("TransactItems");
  w.begin_array();
  for (const auto& item : r.transact_items) {
    // Two objects are opened per element: the array element itself and the "Get" inside it, which
    // is why two are closed at the end of the loop.
    w.begin_object();
    w.key("Get");
    w.begin_object();
    put(w, "TableName", item.get.table_name);
    put(w, "Key", item.get.key);
    put(w, "ProjectionExpression", item.get.projection_expression);
    put(w, "ExpressionAttributeNames", item.get.expression_attribute_names);
    w.end_object();
    w.end_object();
  }
  w.end_array();
  put(w, "ReturnConsumedCapacity", r.return_consumed_capacity);
  w.end_object();
  return w.take();
}

std::string serialize(const TransactWriteItemsRequest& r) {
  JsonWriter w;
  w.begin_object();
  w.key("TransactItems");
  w.begin_array();
  // The order of the items is kept. It matters to the caller because the reasons for a cancelled
  // transaction are listed in the order of the items.
  for (const auto& item : r.transact_items) {
    w.begin_object();
    // The four actions are tested independently, and the ones that are set are written into the
    // same element. Giving an item exactly one action is left to the caller.
    if (item.condition_check) {
      const auto& a = *item.condition_check;
      w.key("ConditionCheck");
      w.begin_object();
      put(w, "TableName", a.table_name);
      put(w, "Key", a.key);
      put(w, "ConditionExpression", a.condition_expression);
      // Adds the shared expression maps to the object that is still open, so it has to come before
      // the end_object below.
      write_conditional(w, a);
      w.end_object();
    }
    if (item.put) {
      const auto& a = *item.put;
      w.key("Put");
      w.begin_object();
      put(w, "TableName", a.table_name);
      put(w, "Item", a.item);
      put(w, "ConditionExpression", a.condition_expression);
      write_conditional(w, a);
      w.end_object();
    }
    if (item.delete_) {
      const auto& a = *item.delete_;
      w.key("Delete");
      w.begin_object();
      put(w, "TableName", a.table_name);
      put(w, "Key", a.key);
      put(w, "ConditionExpression", a.condition_expression);
      write_conditional(w, a);
      w.end_object();
    }
    if (item.update) {
      const auto& a = *item.update;
      w.key("Update");
      w.begin_object();
      put(w, "TableName", a.table_name);
      put(w, "Key", a.key);
      put(w, "UpdateExpression", a.update_expression);
      put(w, "ConditionExpression", a.condition_expression);
      write_conditional(w, a);
      w.end_object();
    }
    w.end_object();
  }
  w.end_array();
  put(w, "ReturnConsumedCapacity", r.return_consumed_capacity);
  put(w, "ReturnItemCollectionMetrics", r.return_item_collection_metrics);
  // Written as the caller set it; no token is made up here when it is absent.
  put(w, "ClientRequestToken", r.client_request_token);
  w.end_object();
  return w.take();
}

// ---- replies ----

bool deserialize(std::string_view body, GetItemResponse& r) {
  // An item that was not found is simply missing from the reply, so r.item stays empty and the
  // call still succeeds.
  return read_body(body, [&](JsonReader& in, const std::string& k) {
    if (k == "Item") return get(in, r.item);
    if (k == "ConsumedCapacity") return get(in, r.consumed_capacity);
    return in.skip();
  });
}

// The replies to put, update and delete have the same three members, so one template reads them
// all. The overloads below let callers select by reply type.
template <class Reply>
bool deserialize_write(std::string_view body, Reply& r) {
  return read_body(body, [&](JsonReader& in, const std::string& k) {
    if (k == "Attributes") return get(in, r.attributes);
    if (k == "ConsumedCapacity") return get(in, r.consumed_capacity);
    if (k == "ItemCollectionMetrics") return get(in, r.item_collection_metrics);
    return in.skip();
  });
}
bool deserialize(std::string_view body, PutItemResponse& r) { return deserialize_write(body, r); }
bool deserialize(std::string_view body, UpdateItemResponse& r) { return deserialize_write(body, r); }
bool deserialize(std::string_view body, DeleteItemResponse& r) { return deserialize_write(body, r); }

bool deserialize(std::string_view body, ExecuteStatementResponse& r) {
  return read_body(body, [&](JsonReader& in, const std::string& k) {
    if (k == "Items") return read_item_list(in, r.items);
    if (k == "NextToken") return get(in, r.next_token);
    if (k == "ConsumedCapacity") return get(in, r.consumed_capacity);
    // Paging by token and paging by key are separate members, and both are passed on when the
    // reply has them.
    if (k == "LastEvaluatedKey") return get(in, r.last_evaluated_key);
    return in.skip();
  });
}

bool deserialize(std::string_view body, QueryResponse& r) {
  return read_body(body, [&](JsonReader& in, const std::string& k) {
    if (k == "Items") return read_item_list(in, r.items);
    if (k == "Count") return get(in, r.count);
    if (k == "ScannedCount") return get(in, r.scanned_count);
    // Stays empty when the reply has no such member, which means that there are no further pages.
    // A page can have no items and still carry this key, so the key, not the item count, tells
    // when to stop.
    if (k == "LastEvaluatedKey") return get(in, r.last_evaluated_key);
    if (k == "ConsumedCapacity") return get(in, r.consumed_capacity);
    return in.skip();
  });
}

bool deserialize(std::string_view body, DescribeTableResponse& r) {
  return read_body(body, [&](JsonReader& in, const std::string& k) {
    if (k == "Table") return get(in, r.table);
    return in.skip();
  });
}

bool deserialize(std::string_view body, DescribeTimeToLiveResponse& r) {
  return read_body(body, [&](JsonReader& in, const std::string& k) {
    if (k == "TimeToLiveDescription") {
      // Made before the read so that the callback can fill it. A reply without this member leaves
      // it unset.
      r.time_to_live_description.emplace();
      return read_object(in, [&](const std::string& key) {
        if (key == "TimeToLiveStatus") return get(in, r.time_to_live_description->time_to_live_status);
        if (key == "AttributeName") return get(in, r.time_to_live_description->attribute_name);
        return in.skip();
      });
    }
    return in.skip();
  });
}

bool deserialize(std::string_view body, UpdateTimeToLiveResponse& r) {
  return read_body(body, [&](JsonReader& in, const std::string& k) {
    if (k == "TimeToLiveSpecification") {
      r.time_to_live_specification.emplace();
      return read_object(in, [&](const std::string& key) {
        // Read back from the same member that the update request writes, so the reply echoes the
        // setting that was sent.
        if (key == "Enabled") return get(in, r.time_to_live_specification->enabled);
        if (key == "AttributeName") return get(in, r.time_to_live_specification->attribute_name);
        return in.skip();
      });
    }
    return in.skip();
  });
}

bool deserialize(std::string_view body, ListTablesResponse& r) {
  return read_body(body, [&](JsonReader& in, const std::string& k) {
    // The names go through the optional list reader, so a reply with "TableNames":[] gives a set
    // but empty list, while a missing member leaves it unset.
    if (k == "TableNames") return get(in, r.table_names);
    if (k == "LastEvaluatedTableName") return get(in, r.last_evaluated_table_name);
    return in.skip();
  });
}

bool deserialize(std::string_view body, CreateTableResponse& r) {
  return read_body(body, [&](JsonReader& in, const std::string& k) {
    // Create and delete name the member "TableDescription", while describe calls the same
    // structure "Table".
    if (k == "TableDescription") return get(in, r.table_description);
    return in.skip();
  });
}

bool deserialize(std::string_view body, DeleteTableResponse& r) {
  return read_body(body, [&](JsonReader& in, const std::string& k) {
    if (k == "TableDescription") return get(in, r.table_description);
    return in.skip();
  });
}

bool deserialize(std::string_view body, BatchGetItemResponse& r) {
  return read_body(body, [&](JsonReader& in, const std::string& k) {
    if (k == "Responses")
      return get_map(in, r.responses, [](JsonReader& rd, std::vector<AttributeMap>& items) {
        return read_item_list(rd, items);
      });
    // Keys that the service did not get to are part of a successful reply, so a caller has to look
    // at this map and ask for them again.
    if (k == "UnprocessedKeys") return get_map(in, r.unprocessed_keys, read_keys_and_attributes);
    if (k == "ConsumedCapacity") return get(in, r.consumed_capacity);
    return in.skip();
  });
}

bool deserialize(std::string_view body, BatchWriteItemResponse& r) {
  return read_body(body, [&](JsonReader& in, const std::string& k) {
    // As with unprocessed keys, writes listed here were not carried out although the call
    // succeeded.
    if (k == "UnprocessedItems") return get(in, r.unprocessed_items);
    if (k == "ConsumedCapacity") return get(in, r.consumed_capacity);
    if (k == "ItemCollectionMetrics") return get(in, r.item_collection_metrics);
    return in.skip();
  });
}

bool deserialize(std::string_view body, TransactGetItemsResponse& r) {
  return read_body(body, [&](JsonReader& in, const std::string& k) {
    if (k == "Responses")
      return get_list(in, r.responses, [](JsonReader& rd, ItemResponse& item) {
        return read_object(rd, [&](const std::string& key) {
          return key == "Item" ? get(rd, item.item) : rd.skip();
        });
      });
    if (k == "ConsumedCapacity") return get(in, r.consumed_capacity);
    return in.skip();
  });
}

bool deserialize(std::string_view body, TransactWriteItemsResponse& r) {
  return read_body(body, [&](JsonReader& in, const std::string& k) {
    if (k == "ConsumedCapacity") return get(in, r.consumed_capacity);
    if (k == "ItemCollectionMetrics") return get(in, r.item_collection_metrics);
    return in.skip();
  });
}

// Reads the reasons from the error body of a cancelled transaction. An empty result covers a body
// that cannot be read, an empty body and one without the member; a list that is present but empty
// comes back as a set, empty vector.
std::optional<std::vector<CancellationReason>> cancellation_reasons(std::string_view body) {
  std::optional<std::vector<CancellationReason>> reasons;
  bool ok = read_body(body, [&](JsonReader& in, const std::string& k) {
    if (k == "CancellationReasons")
      return get_list(in, reasons, [](JsonReader& rd, CancellationReason& reason) {
        return read_object(rd, [&](const std::string& key) {
          if (key == "Item") return get(rd, reason.item);
          if (key == "Code") return get(rd, reason.code);
          if (key == "Message") return get(rd, reason.message);
          return rd.skip();
        });
      });
    return in.skip();
  });
  // The list may already be partly filled when the read fails, so it is dropped here instead of
  // being returned incomplete.
  if (!ok) return std::nullopt;
  return reasons;
}

}  // namespace platform::aws::dynamodb::serde
