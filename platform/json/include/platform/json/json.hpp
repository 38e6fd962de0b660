#pragma once

// Everything of platform::json: exact-number, order-keeping values (value.hpp),
// the strict parser (parser.hpp), writers (writer.hpp), the typed reader
// (reader.hpp) and IPC argument reading (command_args.hpp).

#include <platform/json/command_args.hpp>
#include <platform/json/error.hpp>
#include <platform/json/number.hpp>
#include <platform/json/parser.hpp>
#include <platform/json/reader.hpp>
#include <platform/json/value.hpp>
#include <platform/json/writer.hpp>
