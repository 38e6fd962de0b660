// The SQL this library builds for session settings and literals, run as it is
// on a real PostgreSQL 15 server through psql. CTest starts the tests' throw-away
// server (scripts/pg-test-server) and passes the folder of its connection.env
// in CORVABEL_PG_TEST_DIR; psql logs in as postgres over the trusted socket.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "corvabel/dsql/script/params.hpp"
#include "corvabel/dsql/settings/session_settings.hpp"

// POSIX leaves this declaration to the program. It is handed to the spawn below so that psql
// inherits the test's environment.
extern char** environ;

namespace corvabel::dsql::settings {
namespace {

namespace fs = std::filesystem;

// No value used in these tests contains this byte; one that did would be split into two fields.
constexpr char kFieldSeparator = '\x1f';
// The control characters keep a NULL apart from an empty string and from the text NULL. The hex
// escape ends before the N because N is no hex digit; a letter from A to F there would be taken
// into the escape.
constexpr std::string_view kNullMarker = "\x02NULL\x02";

std::string read_file(const fs::path& path) {
  // Binary mode and a std::string keep the zero bytes that run() splits rows at. A file that
  // cannot be opened reads as empty.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One psql session per call: the statements of `sql` run in order, and the
// rows of all their results come back in order (every row ends with a zero
// byte, fields are split by the unit separator, NULL is a marker).
class Psql {
 public:
  static std::expected<Psql, std::string> from_environment() {
    const char* dir = std::getenv("CORVABEL_PG_TEST_DIR");
    if (dir == nullptr || *dir == '\0') return std::unexpected("CORVABEL_PG_TEST_DIR is not set: run through ctest");
    const fs::path env_file = fs::path(dir) / "connection.env";
    std::ifstream env(env_file);
    Psql psql;
    for (std::string line; std::getline(env, line);) {
      // 14 and 7 are the lengths of the two prefixes, so they must change with them. If a key is
      // repeated, its last line wins.
      if (line.starts_with("PG_SOCKET_DIR=")) psql.host_ = line.substr(14);
      if (line.starts_with("PGPORT=")) psql.port_ = line.substr(7);
    }
    // This also covers a missing file: a stream that failed to open yields no lines, and both
    // values stay empty.
    if (psql.host_.empty() || psql.port_.empty()) return std::unexpected("no running server in " + env_file.string());
    const fs::path pg15 = "/usr/lib/postgresql/15/bin/psql";
    // The bare name is looked up in PATH by posix_spawnp.
    psql.program_ = fs::exists(pg15) ? pg15.string() : "psql";
    return psql;
  }

  // Writes the SQL to a scratch file, lets psql write its output and errors to two more, waits for
  // it and then splits the output. With files instead of pipes, a large result cannot block psql
  // while the test waits. Each call is a new session, so no setting passes from one call to the
  // next.
  std::expected<std::vector<TextRow>, std::string> run(const std::string& sql) const {
    std::string scratch_template = (fs::temp_directory_path() / "corvabel-dsql-psql.XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, hence the writable string.
    if (mkdtemp(scratch_template.data()) == nullptr) return std::unexpected("mkdtemp failed");
    const fs::path scratch = scratch_template;
    const fs::path input = scratch / "in.sql", output = scratch / "out", errors = scratch / "err";
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // psql starts.
    std::ofstream(input, std::ios::binary) << sql;

    const std::string separator(1, kFieldSeparator);
    const std::string null_option = "null=" + std::string(kNullMarker);
    // -X skips the user's psqlrc and -q the command tags, so a SET adds nothing to the output. -A,
    // -t and -0 leave bare rows ended by a zero byte, which lets values contain newlines.
    // ON_ERROR_STOP turns the first failing statement into a non-zero exit. A directory after -h
    // means a Unix socket.
    std::vector<std::string> args = {
        program_, "-X",  "-q", "-A",  "-t", "-0",       "-F", separator,  "-P", null_option,   "-v", "ON_ERROR_STOP=1",
        "-h",     host_, "-p", port_, "-U", "postgres", "-d", "postgres", "-f", input.string()};
    std::vector<char*> argv;
    // argv only points into the strings of `args`, so that vector must not change or go away
    // before the spawn.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // Returns an error number instead of setting errno; `pid` may be waited for only when it is 0.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned == 0) waitpid(pid, &status, 0);
    // Read before the folder is removed, and removed before the error returns below, so those
    // paths leave no files behind.
    const std::string out = read_file(output), err = read_file(errors);
    fs::remove_all(scratch);
    if (spawned != 0) return std::unexpected("could not start " + program_);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected("psql failed: " + err);

    std::vector<TextRow> rows;
    std::size_t at = 0;
    while (at < out.size()) {
      const std::size_t row_end = out.find('\0', at);
      const std::string_view row(out.data() + at, (row_end == std::string::npos ? out.size() : row_end) - at);
      TextRow fields;
      std::size_t field_start = 0;
      // An empty row gives one empty field, as SELECT '' needs. For "a", separator, "b" the first
      // search finds 1 and yields "a"; the next starts at 2 and finds nothing, and substr cuts the
      // oversized count down to "b".
      for (;;) {
        const std::size_t field_end = row.find(kFieldSeparator, field_start);
        const std::string_view field = row.substr(field_start, field_end - field_start);
        fields.push_back(field == kNullMarker ? std::nullopt : std::optional<std::string>(field));
        if (field_end == std::string_view::npos) break;
        field_start = field_end + 1;
      }
      rows.push_back(std::move(fields));
      if (row_end == std::string::npos) break;
      at = row_end + 1;
    }
    return rows;
  }

 private:
  std::string program_, host_, port_;
};

class SessionSettingsIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto psql = Psql::from_environment();
    ASSERT_TRUE(psql) << psql.error();
    psql_ = *psql;
  }

  std::vector<TextRow> run(const std::string& sql) {
    auto rows = psql_.run(sql);
    // A failure is recorded together with its SQL, and the empty result then fails the caller's
    // check of the row count.
    EXPECT_TRUE(rows) << rows.error() << "\nSQL: " << sql;
    return rows ? *rows : std::vector<TextRow>{};
  }

  Psql psql_;
};

std::vector<TextRow> slice(const std::vector<TextRow>& rows, std::size_t from, std::size_t count) {
  // A range past the end gives an empty result instead of iterators beyond the rows.
  if (from + count > rows.size()) return {};
  return {rows.begin() + static_cast<std::ptrdiff_t>(from), rows.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

TEST_F(SessionSettingsIntegration, ReadSqlAnswersEveryParameterInOrder) {
  const auto rows = run(read_settings_sql() + ";");
  const auto parameters = settable_parameters();
  ASSERT_EQ(rows.size(), parameters.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 2u);
    EXPECT_EQ(rows[i][0], std::string(parameters[i]));
  }
  const SettingsValues values = SettingsValues::from_rows(rows);
  EXPECT_EQ(values.values.size(), parameters.size());
  EXPECT_EQ(values.values.at("search_path"), "\"$user\", public");
  EXPECT_FALSE(values.values.at("dsql.enable_batched_nestloop")) << "unknown to PostgreSQL: NULL, not an error";
}

TEST_F(SessionSettingsIntegration, ChangedSettingsAreRestoredOnANewSession) {
  // The user's session: its baseline, then what the user changed.
  const std::string read = read_settings_sql() + ";\n";
  // Everything runs in one session: a read, five changes, a second read. The application name
  // mixes a quote, a backslash, double quotes, a dollar quote and a comment start, each of which
  // could break a badly built literal.
  const auto first = run(read +
                         "SET TIME ZONE 'Europe/Berlin';\n"
                         "SET search_path TO \"my \"\"odd\"\" schema\", public;\n"
                         "SET datestyle = 'German, DMY';\n"
                         "SELECT set_config('application_name', 'it''s a\\b \"q\" $$ --', false);\n"
                         "SET enable_seqscan = off;\n" +
                         read);
  // 30 settings, one row from SELECT set_config, and 30 settings again; the SET statements return
  // no rows. The second read therefore starts at row 31.
  ASSERT_EQ(first.size(), 61u);
  const SettingsValues baseline = SettingsValues::from_rows(slice(first, 0, 30));
  const SettingsValues current = SettingsValues::from_rows(slice(first, 31, 30));

  const SettingsToRestore changed = diff(baseline, current);
  std::vector<std::string> names;
  for (const auto& [name, value] : changed) names.push_back(name);
  // Just the five changed settings, in name order; SET TIME ZONE shows up under its parameter
  // name, timezone.
  EXPECT_EQ(names,
            (std::vector<std::string>{"application_name", "datestyle", "enable_seqscan", "search_path", "timezone"}));
  EXPECT_EQ(changed.at("application_name"), "it's a\\b \"q\" $$ --");

  // A new session gets them back, in one statement or one at a time.
  const auto restored_at_once = run(*restore_sql(changed) + ";\n" + read);
  // The single restore statement answers with one row, which the slice below skips. All 30 values
  // are compared, so a setting disturbed by the restore would show as well.
  ASSERT_EQ(restored_at_once.size(), 31u);
  EXPECT_EQ(SettingsValues::from_rows(slice(restored_at_once, 1, 30)), current);

  std::string one_by_one;
  for (const auto& [name, statement] : restore_statements(changed)) one_by_one += statement + ";\n";
  const auto restored_singly = run(one_by_one + read);
  // One row for each restoring statement, here five, then the 30 of the read.
  ASSERT_EQ(restored_singly.size(), changed.size() + 30);
  EXPECT_EQ(SettingsValues::from_rows(slice(restored_singly, changed.size(), 30)), current);
}

// Literals built from arbitrary values read back as exactly those values,
// whether or not the server treats backslashes in plain strings as escapes;
// a value that could end its literal early would break the row count or the
// statement.
TEST_F(SessionSettingsIntegration, QuotedValuesReadBackExactly) {
  const std::vector<std::string> pieces = {"'",  "''", "\\", "\\'", "\"", ";",  "$",  "$$", "$1", "--", "/*",
                                           "*/", "\n", "\r", "\t",  "E",  "e'", "U&", "é",  "😀",  " ",  "x"};
  // The standard fixes this generator's output for a given seed, and plain remainders are used
  // instead of a library distribution, whose results may differ. The same values are thus tested
  // on each platform.
  std::mt19937 random(4242);
  std::vector<std::string> values = {"", "O'Neil", "a\\b", "\\", "'; DROP TABLE t; --"};
  while (values.size() < 200) {
    std::string value;
    // One to eight pieces, so a generated value is never empty; the empty string is among the
    // fixed values.
    const auto count = 1 + random() % 8;
    for (std::size_t i = 0; i < count; ++i) value += pieces[random() % pieces.size()];
    values.push_back(value);
  }

  std::string statements;
  for (const std::string& value : values) {
    statements += "SELECT " + quote_literal(value) + ";\n";
    // Some values contain $1 themselves, so text already filled in must not be taken for a
    // placeholder again. The second parameter checks that NULL stays NULL.
    const std::vector<std::optional<std::string>> params = {value, std::nullopt};
    statements += script::inline_parameters("SELECT $1::text, $2::text", params) + ";\n";
  }

  for (const std::string_view mode : {"on", "off"}) {
    SCOPED_TRACE(std::string("standard_conforming_strings = ") + std::string(mode));
    // These settings share the session with the statements after them and return no rows.
    const auto rows = run("SET escape_string_warning = off;\nSET standard_conforming_strings = " + std::string(mode) +
                          ";\n" + statements);
    // Two rows per value, 400 in all: row 2i is from quote_literal, row 2i + 1 from
    // inline_parameters. A literal that ended early would shift or stop what follows.
    ASSERT_EQ(rows.size(), values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(rows[2 * i], (TextRow{values[i]}));
      EXPECT_EQ(rows[2 * i + 1], (TextRow{values[i], std::nullopt}));
    }
  }
}

}  // namespace
}  // namespace corvabel::dsql::settings
