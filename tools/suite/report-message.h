/* What the suite makes of one message of the report server: the members it
 * reads are checked for their JSON type before anything uses them, and a
 * message is kept in memory and in reports.json only up to a size. */
#pragma once

#include "suite.h"

#include <json-glib/json-glib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace suite {

/* Messages kept in memory per attempt. */
constexpr size_t MAX_MESSAGES = 2000;
/* Bytes of a report's details kept in memory per message (the HTML page
 * and the summaries show the start of them), and of its other texts. */
constexpr size_t MAX_KEPT_DETAILS = 8 * 1024;
constexpr size_t MAX_KEPT_TEXT = 1024;
/* What one attempt keeps of its messages in memory, in all; beyond it the
 * oldest go (they stay in reports.json). */
constexpr size_t MAX_KEPT_BYTES = 2 * 1024 * 1024;
/* Different critical issues listed per attempt. */
constexpr size_t MAX_CRITICAL_ISSUES = 256;
/* The longest line reports.json gets for one message; a longer report is
 * written with its details cut. */
constexpr size_t MAX_REPORT_LINE = 64 * 1024;
/* Bytes of messages longer than MAX_REPORT_LINE that one attempt may send
 * to be read (reading a long message costs time); longer messages beyond it
 * are skipped unread, and counted. */
constexpr size_t MAX_LONG_MESSAGE_BYTES = 16 * 1024 * 1024;
/* What one attempt may write to reports.json in all; later messages are
 * counted, not written. */
constexpr size_t MAX_REPORTS_FILE = 16 * 1024 * 1024;

/* How deep arrays and objects may nest in a message: the JSON reader
 * recurses once per level, so a deep enough frame would exhaust the stack.
 * Messages of the library nest one level; the structure files of ranvik
 * stop at the same depth. */
constexpr int MAX_JSON_DEPTH = 64;

/* The deepest nesting of arrays and objects in the JSON text @text
 * (brackets inside strings do not count). */
int json_nesting_depth (const std::string &text);

/* False, with what is wrong in @problem, when a member that the suite reads
 * has the wrong JSON type: "type" must be a string; "position" of a
 * position message an integer; the texts of a report and of a skip-test
 * message strings (a report's texts may be null: reports of a reporter
 * without a name carry a null "detected-on"). @first: the message that
 * names the test, whose "uuid" must then be a string. */
bool check_message (JsonObject *object, bool first, std::string &problem);

/* The message as the suite keeps it in memory; check_message() must have
 * accepted @object. Texts longer than MAX_KEPT_DETAILS or MAX_KEPT_TEXT are
 * cut, with a note of the bytes dropped; the JSON text is kept only when
 * it is short. */
Message read_message (JsonObject *object, const std::string &text);
/* The bytes @m holds. */
size_t kept_size (const Message &m);

/* The line to write to reports.json for @object received as @text: the
 * text itself when it is at most MAX_REPORT_LINE bytes, else the message
 * with its longest texts cut and a "truncated" member saying how many
 * bytes were dropped. */
std::string report_line (JsonObject *object, const std::string &text);

/* Appends @m to the messages an attempt keeps in memory; beyond
 * MAX_MESSAGES or MAX_KEPT_BYTES the oldest go (a quarter of the count, or
 * down to three quarters of the bytes), counted in @dropped. @bytes: what
 * @messages holds, kept up to date. */
void keep_message (std::vector<Message> &messages, size_t &bytes, size_t &dropped, Message m);

/* What an attempt wrote to its reports.json, and what it could not. */
struct ReportsBudget {
  size_t written = 0;
  size_t long_messages = 0; /* bytes of messages longer than MAX_REPORT_LINE */
  size_t unwritten = 0, unwritten_bytes = 0;
};

/* Counts a message that was not read, or not written, in @budget. */
void count_unwritten (ReportsBudget &budget, size_t bytes);

/* Writes the report_line () of a message to @file, unless the attempt has
 * already written MAX_REPORTS_FILE bytes: then it is only counted. */
void write_report (FILE *file, ReportsBudget &budget, JsonObject *object,
    const std::string &text);
/* Ends @file with a line counting the messages not written, if any. */
void end_reports (FILE *file, const ReportsBudget &budget);

} // namespace suite
