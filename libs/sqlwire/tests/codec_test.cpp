// The message codec, error records, command tags, rows and SCRAM.
#include <gtest/gtest.h>

#include "codec.hpp"
#include "fake_server.hpp"
#include "query.hpp"
#include "saslprep.hpp"
#include "scram.hpp"
#include "simple_query.hpp"
#include "sqlwire/error.hpp"
#include "sqlwire/row.hpp"

namespace sqlwire::testing {
namespace {

// Drains the buffer as a reader would after one socket read: it decodes until the decoder answers
// with an empty optional, which means no further item can be formed from the bytes so far. A
// decode error is recorded as a test failure and also ends the loop, so the items before it are
// still returned.
std::vector<codec::BackendMessage> decode_all(codec::ReadBuffer& buffer) {
  std::vector<codec::BackendMessage> out;
  for (;;) {
    auto d = codec::PostgresCodec::decode(buffer);
    EXPECT_TRUE(d.has_value());
    if (!d || !*d) return out;
    out.push_back(std::move(**d));
  }
}

// Puts bytes in through prepare() and commit(), the way a socket read fills the buffer. The space
// offered may be smaller than the input, so each round copies what fits and commits exactly that
// much. The loop ends only if prepare() offers at least one byte each time.
void feed(codec::ReadBuffer& buffer, std::string_view bytes) {
  while (!bytes.empty()) {
    auto space = buffer.prepare();
    const std::size_t n = std::min(space.size(), bytes.size());
    std::copy_n(bytes.data(), n, space.data());
    buffer.commit(n);
    bytes.remove_prefix(n);
  }
}

// Flattens a batch to one letter per message, so content and order are compared in a single
// string. A malformed message fails the test and cuts the string short.
std::string tags_of(codec::BackendMessages messages) {
  std::string tags;
  for (;;) {
    auto m = messages.next();
    EXPECT_TRUE(m.has_value());
    if (!m || !*m) return tags;
    tags += (*m)->tag;
  }
}

TEST(SqlwireCodec, BatchesEndAtReadyForQueryAndAtAsyncMessages) {
  // A whole answer to one query: T, D, D, C and the closing Z.
  const std::string answer =
      row_description({"a"}) + data_row({"1"}) + data_row({"2"}) + command_complete("SELECT 2") + ready();
  {
    codec::ReadBuffer buffer;
    // The extra CommandComplete lies in the same read but after ReadyForQuery, so the decoder has
    // bytes left over that must open a second batch.
    feed(buffer, answer + command_complete("BEGIN"));
    auto items = decode_all(buffer);
    ASSERT_EQ(items.size(), 2u);
    auto& batch = std::get<codec::Batch>(items[0]);
    EXPECT_TRUE(batch.request_complete);
    EXPECT_EQ(tags_of(batch.messages), "TDDCZ");
    // The next request's answer never shares a batch with this one.
    EXPECT_FALSE(std::get<codec::Batch>(items[1]).request_complete);
    // With no ReadyForQuery behind it, the leftover message is still handed out, only not marked
    // as complete.
    EXPECT_EQ(tags_of(std::get<codec::Batch>(items[1]).messages), "C");
  }
  {
    // Split over two reads: two batches, the first not complete.
    codec::ReadBuffer buffer;
    // The cut falls inside the second row's header: 27 bytes of T, 12 bytes of the first D, then 3
    // more, which are the tag and two of the four length bytes. At 42 bytes the decoder can't even
    // know how long that row is.
    const std::size_t cut = row_description({"a"}).size() + data_row({"1"}).size() + 3;
    feed(buffer, answer.substr(0, cut));
    auto first = decode_all(buffer);
    // The three bytes held back from the first read must still be in the buffer here. Had the
    // decoder dropped them, the rest would be read from the middle of a header.
    feed(buffer, answer.substr(cut));
    auto second = decode_all(buffer);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_FALSE(std::get<codec::Batch>(first[0]).request_complete);
    EXPECT_EQ(tags_of(std::get<codec::Batch>(first[0]).messages), "TD");
    EXPECT_TRUE(std::get<codec::Batch>(second[0]).request_complete);
    // The row that was cut in two appears once, whole, at the head of the second batch.
    EXPECT_EQ(tags_of(std::get<codec::Batch>(second[0]).messages), "DCZ");
  }
  {
    // A notice between rows ends the batch and comes alone, in wire order.
    codec::ReadBuffer buffer;
    feed(buffer, row_description({"a"}) + data_row({"1"}) + notice("n") + data_row({"2"}) + ready());
    auto items = decode_all(buffer);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(tags_of(std::get<codec::Batch>(items[0]).messages), "TD");
    // std::get throws when the variant holds another alternative, so this line also checks that
    // the notice did not arrive as a batch.
    EXPECT_EQ(std::get<codec::AsyncBackendMessage>(items[1]).message.tag, 'N');
    EXPECT_EQ(tags_of(std::get<codec::Batch>(items[2]).messages), "DZ");
  }
}

TEST(SqlwireCodec, LengthBelowFourFails) {
  codec::ReadBuffer buffer;
  // The size is passed because the text holds zero bytes, at which a plain C string would end. The
  // header says length 3, but the length field counts its own four bytes, so 4 is the smallest
  // value that makes sense.
  feed(buffer, std::string("Z\0\0\0\x03", 5));
  auto d = codec::PostgresCodec::decode(buffer);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, "invalid message length: header length < 4");
}

TEST(SqlwireCodec, EncodersRefuseNulAndLeaveTheBufferUnchanged) {
  std::string buf = "keep";
  // Eight bytes are taken, the last being the NUL. Strings in this protocol end at a NUL, so one
  // inside the query would make the server read the rest as something else.
  auto r = codec::query(std::string("SELECT \0", 8), buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "string contains embedded null");
  // A refused message must leave what was already in the buffer as it was, with no half-written
  // header or body behind it.
  EXPECT_EQ(buf, "keep");
  // Parse carries its number of parameter types in 16 bits, and 70000 is more than even an
  // unsigned 16-bit count can hold (65535). The name and the query come before that count on the
  // wire, so an encoder writing in order has to take them back when the count fails.
  const std::vector<Oid> too_many(70000, 0);
  r = codec::parse("s", "SELECT", too_many, buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "value too large to transmit");
  EXPECT_EQ(buf, "keep");
  // No parameters: a count of 0.
  buf.clear();
  ASSERT_TRUE(codec::parse("", "SELECT 1", {}, buf));
  // The body is an empty statement name with its NUL, the query with its NUL (1 + 8 + 1 = 10
  // bytes), then the two-byte count. msg() adds the tag and the length, here 16.
  EXPECT_EQ(buf, msg('P', std::string("\0SELECT 1\0", 10) + be_i16(0)));
}

TEST(SqlwireCommandTag, RowsAffected) {
  // The count is the last word of the tag, so "INSERT 0 5" gives 5 and a tag without a space is
  // taken whole. A last word that is no unsigned 64-bit number counts as 0 rather than as an
  // error: a word, an empty string, a minus sign, or 2^64, which is one above the largest value
  // that still parses. A leading plus is accepted.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"INSERT 0 5", 5},
      {"SELECT 3", 3},
      {"COPY 42", 42},
      {"CREATE TABLE", 0},
      {"BEGIN", 0},
      {"UPDATE +7", 7},
      {"UPDATE -7", 0},
      {"UPDATE 18446744073709551616", 0},
      {"UPDATE 18446744073709551615", 18446744073709551615ULL},
      {"UPDATE ", 0},
      {"12", 12},
  };
  for (const auto& [tag, rows] : cases) {
    auto r = simple_query::extract_command_tag(tag);
    ASSERT_TRUE(r.has_value()) << tag;
    // The tag comes back unchanged next to the count, even when no count was found.
    EXPECT_EQ(r->first, tag);
    EXPECT_EQ(r->second, rows) << tag;
  }
  // The byte 0xff never occurs in UTF-8. Such a tag is a parse error, unlike a readable tag
  // without a number, which only yields 0.
  auto bad = simple_query::extract_row_affected("SELECT \xff");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "error parsing response from server");
}

// The body of an error record without tag and length, as DbError::parse takes it: for each field
// its code, its value and a NUL, then one more NUL that ends the list. Order and duplicates are
// kept as given, which the tests below depend on.
std::string error_fields(const std::vector<std::pair<char, std::string>>& list) {
  std::string body;
  for (const auto& [code, value] : list) body += code + value + '\0';
  return body + '\0';
}

TEST(SqlwireDbError, ParsesFieldsInAnyOrder) {
  const std::string body = error_fields({{'X', "ignored"},
                                         {'M', "division by zero"},
                                         {'D', "first"},
                                         {'C', "22012"},
                                         {'S', "ERROR"},
                                         {'V', "ERROR"},
                                         {'D', "last"},
                                         {'P', "+17"},
                                         {'L', "4294967295"},
                                         {'H', "hint"},
                                         {'s', "public"},
                                         {'t', "t"},
                                         {'c', "c"},
                                         {'n', "k"},
                                         {'R', "int4div"}});
  auto record = DbError::parse(body);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->severity(), "ERROR");
  // The parsed severity comes from the V field. S is only text for people, since the server may
  // translate it.
  EXPECT_EQ(record->parsed_severity(), error::Severity::Error);
  EXPECT_EQ(record->code(), SqlState::from_code("22012"));
  EXPECT_EQ(record->detail(), "last");
  EXPECT_EQ(record->position(), (error::ErrorPosition{error::ErrorPosition::Kind::Original, 17, {}}));
  EXPECT_EQ(record->line(), 4294967295u);
  EXPECT_EQ(record->to_string(), "ERROR: division by zero\nDETAIL: last\nHINT: hint");

  // S, C and M are the only fields a record needs. Without V the word "FEHLER" is kept as the
  // severity text, but no parsed severity is derived from it.
  auto minimal = DbError::parse(error_fields({{'S', "FEHLER"}, {'C', "XX000"}, {'M', "m"}}));
  ASSERT_TRUE(minimal.has_value());
  EXPECT_FALSE(minimal->parsed_severity().has_value());
  EXPECT_FALSE(minimal->detail().has_value());
  EXPECT_FALSE(minimal->position().has_value());
  EXPECT_EQ(minimal->to_string(), "FEHLER: m");
}

TEST(SqlwireDbError, Positions) {
  // When both positions are present P wins, and p is then not held to its need for q: this record
  // has p without q and still parses. With p alone, as in the malformed cases below, the same gap
  // is an error.
  auto both = DbError::parse(error_fields({{'S', "E"}, {'C', "42601"}, {'M', "m"}, {'P', "3"}, {'p', "9"}}));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->position()->kind, error::ErrorPosition::Kind::Original);
  // An internal position refers to a query the server ran itself, so it is kept together with that
  // query's text from q.
  auto internal = DbError::parse(error_fields({{'S', "E"}, {'C', "42601"}, {'M', "m"}, {'p', "9"}, {'q', "SELECT x"}}));
  ASSERT_TRUE(internal.has_value());
  EXPECT_EQ(internal->position(), (error::ErrorPosition{error::ErrorPosition::Kind::Internal, 9, "SELECT x"}));
}

TEST(SqlwireDbError, MalformedRecords) {
  // Positions and lines must be unsigned 32-bit numbers with nothing after the digits; 4294967296
  // is the first value too large. The last two bodies test framing: one stops before the closing
  // NUL of the list, the other has bytes after it, a "z" and the literal's own ending NUL, which
  // the size of 12 includes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {error_fields({{'S', "E"}, {'C', "1"}, {'M', "m"}, {'P', ""}}), "`P` field did not contain an integer"},
      {error_fields({{'S', "E"}, {'C', "1"}, {'M', "m"}, {'P', "+"}}), "`P` field did not contain an integer"},
      {error_fields({{'S', "E"}, {'C', "1"}, {'M', "m"}, {'P', "-1"}}), "`P` field did not contain an integer"},
      {error_fields({{'S', "E"}, {'C', "1"}, {'M', "m"}, {'P', "4294967296"}}), "`P` field did not contain an integer"},
      {error_fields({{'S', "E"}, {'C', "1"}, {'M', "m"}, {'P', "12a"}}), "`P` field did not contain an integer"},
      {error_fields({{'S', "E"}, {'C', "1"}, {'M', "m"}, {'p', "x"}}), "`p` field did not contain an integer"},
      {error_fields({{'S', "E"}, {'C', "1"}, {'M', "m"}, {'L', "x"}}), "`L` field did not contain an integer"},
      {error_fields({{'S', "E"}, {'C', "1"}, {'M', "m"}, {'V', "warning"}}), "`V` field contained an invalid value"},
      {error_fields({{'S', "E"}, {'C', "1"}, {'M', "m"}, {'p', "1"}}), "`q` field missing but `p` field present"},
      {error_fields({{'C', "1"}}), "`S` field missing"},
      {error_fields({{'S', "E"}, {'M', "m"}}), "`C` field missing"},
      {error_fields({{'S', "E"}, {'C', "1"}}), "`M` field missing"},
      {std::string("SE\0", 3), "unexpected EOF"},
      {std::string("SE\0Cx\0Mm\0\0z", 12), "invalid message length: error fields is not drained"},
  };
  for (const auto& [body, message] : cases) {
    // Error::db() does not fail on a body it can't parse: it yields a Parse error with the reason
    // as its cause. Callers therefore see no database error in as_db_error().
    const Error e = Error::db(body);
    EXPECT_EQ(e.kind(), error::Kind::Parse) << message;
    EXPECT_EQ(e.to_string(), "error parsing response from server");
    EXPECT_EQ(e.cause_message(), message);
    EXPECT_EQ(e.as_db_error(), nullptr);
  }
}

TEST(SqlwireSqlState, KnownAndUnrecognisedCodes) {
  const SqlState known = SqlState::from_code("40001");
  EXPECT_TRUE(known.is_known());
  EXPECT_EQ(known.code(), "40001");
  EXPECT_EQ(known.debug(), "SqlState(E40001)");
  for (const char* code : {"00000", "22012", "42P01", "42703", "53300", "XX002", "HV00N", "2203G"}) {
    EXPECT_TRUE(SqlState::from_code(code).is_known()) << code;
    EXPECT_EQ(SqlState::from_code(code).code(), code);
  }
  // Codes that are not in the table are kept letter for letter, even when they are too short, too
  // long or empty, so nothing the server sent is lost.
  for (const char* code : {"OC001", "OC000", "25P04", "4000", "400011", ""}) {
    const SqlState other = SqlState::from_code(code);
    EXPECT_FALSE(other.is_known()) << code;
    EXPECT_EQ(other.code(), code);
    EXPECT_NE(other, known);
  }
  // Unrecognised codes compare by their text, so two separately built ones are equal.
  EXPECT_EQ(SqlState::from_code("OC001"), SqlState::from_code("OC001"));
  EXPECT_EQ(SqlState::from_code("OC001").debug(), "SqlState(Other(\"OC001\"))");
}

TEST(SqlwireError, DisplayTexts) {
  // The display text names only the outer failure; causes such as "x" do not show in it.
  // Error::parameters() takes the number given first and the number expected second, so (2, 3)
  // reads "expected 3 parameters but got 2".
  const std::vector<std::pair<Error, std::string>> cases = {
      {Error::io({}), "error communicating with the server"},
      {Error::unexpected_message(), "unexpected message from server"},
      {Error::to_sql(2, "x"), "error serializing parameter 2"},
      {Error::from_sql(3, "x"), "error deserializing column 3"},
      {Error::column("7"), "invalid column `7`"},
      {Error::parameters(2, 3), "expected 3 parameters but got 2"},
      {Error::closed(), "connection closed"},
      {Error::db(error_fields({{'S', "ERROR"}, {'C', "22012"}, {'M', "m"}})), "db error"},
      {Error::parse({}), "error parsing response from server"},
      {Error::encode({}), "error encoding message to server"},
      {Error::authentication("x"), "authentication error"},
      {Error::config("x"), "invalid configuration"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.to_string(), text);
    // The expected flags are derived from the text, so each predicate is checked against every
    // kind of error: it must hold for its own and for no other.
    EXPECT_EQ(error.is_closed(), text == "connection closed");
    EXPECT_EQ(error.as_db_error() != nullptr, text == "db error");
    EXPECT_EQ(error.code().has_value(), text == "db error");
  }
  // A connection reset by the peer is an I/O error. is_closed() does not cover it, although the
  // connection is just as unusable.
  EXPECT_FALSE(Error::io({IoError::Kind::Other, {}, make_error_code(std::errc::connection_reset)}).is_closed());
}

// --- Rows ---

Statement statement_of(std::vector<std::pair<Oid, bool>> columns) {
  std::vector<Column> out;
  // The flag of each pair is true for a column sent as text and false for binary. All columns
  // share the name "c", so the tests can tell them apart by index only.
  for (const auto& [oid, text] : columns)
    out.push_back(Column{"c", query::local_type(oid), std::nullopt, std::nullopt, -1, text});
  return Statement::unnamed({}, std::move(out));
}

// Cuts off the tag and the four length bytes, leaving the field count and the values, which is the
// form the row types take.
Bytes data_row_body(const std::vector<std::optional<std::string>>& values) {
  const std::string m = data_row(values);
  return Bytes::copy_of(std::string_view(m).substr(5));
}

TEST(SqlwireRow, FieldCountMustMatchColumns) {
  // Two columns are declared, and the rows carry one value too few and one too many. Both must be
  // refused at creation, before an index could point past the values.
  for (const auto& values :
       {std::vector<std::optional<std::string>>{"1"}, std::vector<std::optional<std::string>>{"1", "2", "3"}}) {
    auto row = Row::create(statement_of({{25, true}, {25, true}}), data_row_body(values));
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error().kind(), error::Kind::Parse);
    EXPECT_EQ(row.error().cause_message(), "DataRow field count does not match the number of columns");
  }
}

TEST(SqlwireRow, TextAndBinaryAccess) {
  const std::string oid_bytes = be_i32(1234);
  // Columns 0 to 4 in turn: a text NULL, an empty text, the binary number 1234, a binary NULL, and
  // a text column whose single byte is not valid UTF-8.
  auto row = Row::create(statement_of({{25, true}, {25, true}, {26, false}, {26, false}, {25, true}}),
                         data_row_body({std::nullopt, "", oid_bytes, std::nullopt, "\xff"}));
  ASSERT_TRUE(row.has_value());
  // NULL and the empty string must stay apart: the first is an empty optional, the second an
  // optional holding "".
  EXPECT_EQ(row->try_get_text(0).value(), std::nullopt);
  EXPECT_EQ(row->try_get_text(1).value(), std::optional<std::string_view>(""));
  EXPECT_EQ(row->try_get<Oid>(2).value(), 1234u);
  // Only a std::optional target can take a NULL; the same column read as a plain Oid is an error.
  EXPECT_EQ(row->try_get<std::optional<Oid>>(3).value(), std::nullopt);
  EXPECT_FALSE(row->try_get<Oid>(3).has_value());

  // The column's format decides which accessor works. Even a string target is refused for a text
  // column here, and the cause points to the right method.
  auto text_as_binary = row->try_get<std::string>(1);
  ASSERT_FALSE(text_as_binary.has_value());
  EXPECT_EQ(text_as_binary.error().to_string(), "error deserializing column 1");
  EXPECT_EQ(text_as_binary.error().cause_message(), "the column was returned in text format; use `Row::try_get_text`");

  auto binary_as_text = row->try_get_text(2);
  ASSERT_FALSE(binary_as_text.has_value());
  EXPECT_EQ(binary_as_text.error().cause_message(), "the column was returned in binary format");

  // The format fits this time, but the column's type is not one a string can be read from.
  auto wrong_type = row->try_get<std::string>(2);
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_EQ(wrong_type.error().to_string(), "error deserializing column 2");

  // Index 5 is one past the last column. Both accessors report it as an error value instead of
  // throwing or reading beyond the row.
  EXPECT_EQ(row->try_get_text(5).error().to_string(), "invalid column `5`");
  EXPECT_EQ(row->try_get<Oid>(5).error().to_string(), "invalid column `5`");
  // Row::create() accepted this row, so the check for valid UTF-8 comes only when the text is
  // asked for, and one bad column leaves the others readable.
  EXPECT_EQ(row->try_get_text(4).error().to_string(), "error deserializing column 4");
}

TEST(SqlwireRow, SimpleQueryRow) {
  auto columns = std::make_shared<const std::vector<SimpleColumn>>(
      std::vector<SimpleColumn>{{"a", std::nullopt, std::nullopt, 25, -1}, {"b", std::nullopt, std::nullopt, 25, -1}});
  auto row = SimpleQueryRow::create(columns, data_row_body({"x", std::nullopt}));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->try_get(0).value(), std::optional<std::string_view>("x"));
  EXPECT_EQ(row->try_get(1).value(), std::nullopt);
  // The index is checked against the two columns before any value is looked up.
  EXPECT_EQ(row->try_get(2).error().to_string(), "invalid column `2`");
}

TEST(SqlwireScram, PasswordPreparation) {
  // Several literals are split before a "b" or an "a" because a hex escape takes in every hex
  // digit that follows: "\x01b" would be one escape, not two characters. Whatever the preparation
  // rejects is used as it is, so an unusual password can still log in.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pencil", "pencil"},
      {"a\x01"
       "b",
       "a\x01"
       "b"},  // a control character: used raw
      {"a\xef\xac\x81"
       "b",
       "afib"},  // U+FB01 LATIN SMALL LIGATURE FI, compatibility form
      {"a\xc2\xa0"
       "b",
       "a b"},  // U+00A0 NO-BREAK SPACE
      {"a\xc2\xad"
       "b",
       "ab"},  // U+00AD SOFT HYPHEN, mapped to nothing
      {"\xd7\x90"
       "a",
       "\xd7\x90"
       "a"},                               // right-to-left mixed with left-to-right: raw
      {"a\xee\x80\x80", "a\xee\x80\x80"},  // private use: raw
      {"\xff", "\xff"},                    // not UTF-8: raw
  };
  for (const auto& [password, prepared] : cases) EXPECT_EQ(detail::saslprep_or_raw(password), prepared) << password;
}

// --- SCRAM-SHA-256 (values computed independently for the client-first
// message "n,,n=,r=rOprNGfwEbeRWgbNEkqO") ---

TEST(SqlwireScram, ProofAndServerSignature) {
  // The server's nonce must begin with the client's and goes on with its own part; the salt and
  // the iteration count follow.
  const std::string server_first =
      "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
  {
    // The nonce is passed in rather than drawn at random, which makes the proof and the signature
    // below reproducible.
    detail::ScramSha256 scram("pencil", "rOprNGfwEbeRWgbNEkqO");
    EXPECT_EQ(scram.client_first(), "n,,n=,r=rOprNGfwEbeRWgbNEkqO");
    ASSERT_TRUE(scram.update(server_first));
    // The final message repeats the combined nonce from the server, not just the client's half,
    // followed by the proof.
    EXPECT_EQ(
        scram.client_final(),
        "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=qvT2SWdEH5Q06albL+hjSYuUhCG7VndFyzIb7CK4n9k=");
    EXPECT_TRUE(scram.finish("v=3HO6Qt1M4MKJrmlKaoOqLAI0/0TV0HZe7J9H3MBtSOg="));
  }
  {
    detail::ScramSha256 scram("pencil", "rOprNGfwEbeRWgbNEkqO");
    ASSERT_TRUE(scram.update(server_first));
    // One character of the signature differs from the accepted one above. finish() needs only a
    // successful update() before it; client_final() was not called here.
    EXPECT_EQ(scram.finish("v=4HO6Qt1M4MKJrmlKaoOqLAI0/0TV0HZe7J9H3MBtSOg=").error(), "invalid server signature");
  }
  {
    detail::ScramSha256 scram("pencil", "rOprNGfwEbeRWgbNEkqO");
    // A nonce that does not start with the client's own is refused in update(), before any proof
    // is made for it.
    EXPECT_EQ(scram.update("r=somebodyElse,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096").error(), "invalid nonce");
  }
}

}  // namespace
}  // namespace sqlwire::testing
