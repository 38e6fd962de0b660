/*
 * Declares the conversion layer between typed DynamoDB operation shapes and JSON text, as two
 * overload sets plus one helper for failed transactions. The argument's static type picks the
 * operation, so no operation name is passed and the text alone does not say which shape it belongs
 * to. Nothing declared here shares state between calls: a request goes in and text comes out, or
 * reply text goes in and a caller-owned object is filled. The transaction helper returns an
 * optional list, which keeps "no list obtained" distinct from a list with no entries.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/aws/dynamodb/operations.hpp"

// JSON 1.0 bodies of the DynamoDB operations: requests written with only
// the members that are set, replies read member by member (unknown members
// skipped) straight into the typed shapes.
namespace platform::aws::dynamodb::serde {

// The body comes back as an owning string, so it stays valid after the request is changed or
// destroyed. Pass a named request type: a bare {} gives overload resolution nothing to choose by.
std::string serialize(const GetItemRequest& r);
std::string serialize(const PutItemRequest& r);
std::string serialize(const UpdateItemRequest& r);
std::string serialize(const DeleteItemRequest& r);
std::string serialize(const ExecuteStatementRequest& r);
std::string serialize(const QueryRequest& r);
std::string serialize(const ScanRequest& r);
std::string serialize(const DescribeTableRequest& r);
std::string serialize(const DescribeTimeToLiveRequest& r);
std::string serialize(const UpdateTimeToLiveRequest& r);
std::string serialize(const ListTablesRequest& r);
std::string serialize(const CreateTableRequest& r);
std::string serialize(const DeleteTableRequest& r);
std::string serialize(const BatchGetItemRequest& r);
std::string serialize(const BatchWriteItemRequest& r);
std::string serialize(const TransactGetItemsRequest& r);
std::string serialize(const TransactWriteItemsRequest& r);

// The result travels through r, which leaves the return value free to report success, so check it
// before using r. The body is only a view, and its characters must stay alive and unchanged for
// the whole call.
bool deserialize(std::string_view body, GetItemResponse& r);
bool deserialize(std::string_view body, PutItemResponse& r);
bool deserialize(std::string_view body, UpdateItemResponse& r);
bool deserialize(std::string_view body, DeleteItemResponse& r);
bool deserialize(std::string_view body, ExecuteStatementResponse& r);
bool deserialize(std::string_view body, QueryResponse& r);
bool deserialize(std::string_view body, DescribeTableResponse& r);
bool deserialize(std::string_view body, DescribeTimeToLiveResponse& r);
bool deserialize(std::string_view body, UpdateTimeToLiveResponse& r);
bool deserialize(std::string_view body, ListTablesResponse& r);
bool deserialize(std::string_view body, CreateTableResponse& r);
bool deserialize(std::string_view body, DeleteTableResponse& r);
bool deserialize(std::string_view body, BatchGetItemResponse& r);
bool deserialize(std::string_view body, BatchWriteItemResponse& r);
bool deserialize(std::string_view body, TransactGetItemsResponse& r);
bool deserialize(std::string_view body, TransactWriteItemsResponse& r);

// The "CancellationReasons" of a TransactionCanceledException body.
std::optional<std::vector<CancellationReason>> cancellation_reasons(std::string_view body);

}  // namespace platform::aws::dynamodb::serde
