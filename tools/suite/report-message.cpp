/*
 * Turns one report-server message into what the suite keeps and writes, and bounds every copy of
 * it. check_message must accept an object before read_message or report_line reads it, since
 * text_member quietly returns "" for a member of the wrong type. keep_message keeps an attempt's
 * in-memory list within MAX_MESSAGES and MAX_KEPT_BYTES, with the caller holding the running byte
 * count. write_report is called once per message against one ReportsBudget, and end_reports once
 * at the end, to note what went unwritten.
 */
#include "report-message.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace suite {

namespace {

/* Texts other than a report's details keep this much in reports.json when
 * a message has to be cut. */
constexpr size_t MAX_CUT_MEMBER = 1024;

bool
holds (JsonNode *node, GType type)
{
  // Only a scalar of exactly @type matches; null, arrays and objects never do, and a JSON number
  // with a fraction is a double, so it fails the integer check.
  return JSON_NODE_HOLDS_VALUE (node) && json_node_get_value_type (node) == type;
}

const char *
kind (JsonNode *node)
{
  switch (JSON_NODE_TYPE (node)) {
    case JSON_NODE_OBJECT: return "an object";
    case JSON_NODE_ARRAY: return "an array";
    case JSON_NODE_NULL: return "null";
    case JSON_NODE_VALUE: break;
  }
  // Reached only for scalar values; the other node kinds returned above.
  GType type = json_node_get_value_type (node);
  if (type == G_TYPE_STRING)
    return "a string";
  if (type == G_TYPE_INT64)
    return "an integer";
  if (type == G_TYPE_DOUBLE)
    return "a number";
  if (type == G_TYPE_BOOLEAN)
    return "a boolean";
  return "a value of another kind";
}

/* Checks @member of @object, when present: a string (or null, with
 * @null_ok), or an integer with @integer. */
bool
check_member (JsonObject *object, const char *member, bool integer, bool null_ok,
    std::string &problem)
{
  JsonNode *node = json_object_get_member (object, member);
  if (!node)
    return true;
  // An absent member passes at the check above; null is accepted only for strings with @null_ok.
  // For example, "position":"3" gives the problem "\"position\" is a string, not an integer".
  if (integer ? holds (node, G_TYPE_INT64)
              : (holds (node, G_TYPE_STRING) || (null_ok && JSON_NODE_HOLDS_NULL (node))))
    return true;
  problem = std::string ("\"") + member + "\" is " + kind (node) + ", not "
      + (integer ? "an integer" : "a string");
  return false;
}

/* @text cut to at most @max bytes on a character boundary (the JSON
 * reader hands out valid UTF-8), with a note of what was dropped. */
std::string
cut (const std::string &text, size_t max)
{
  if (text.size () <= max)
    return text;
  size_t end = max;
  // Steps back over UTF-8 continuation bytes (10xxxxxx), so the cut falls before a lead byte;
  // text[end] exists because end == max < size. Example: max 5 with a two-byte character at 4–5
  // gives end 4. The note is appended after the cut, so the result may exceed @max.
  while (end > 0 && (static_cast<unsigned char> (text[end]) & 0xC0) == 0x80)
    end--;
  return text.substr (0, end) + "\n[" + std::to_string (text.size () - end)
      + " more bytes dropped]";
}

std::string
text_member (JsonObject *object, const char *member)
{
  JsonNode *node = json_object_get_member (object, member);
  // Absent, null and non-string members all read as "".
  if (!node || !holds (node, G_TYPE_STRING))
    return "";
  const gchar *s = json_node_get_string (node);
  return s ? s : "";
}

std::string
to_text (JsonNode *root)
{
  g_autoptr (JsonGenerator) generator = json_generator_new ();
  json_generator_set_root (generator, root);
  gsize length = 0;
  g_autofree gchar *text = json_generator_to_data (generator, &length);
  return std::string (text, length);
}

} // namespace

int
json_nesting_depth (const std::string &text)
{
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size (); i++) {
    char c = text[i];
    if (in_string) {
      // Skipping the escaped character keeps \" from ending the string; closers with no opener are
      // ignored. For example, {"a":[1,"]"]} gives 2.
      if (c == '\\')
        i++;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max (deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      depth--;
    }
  }
  return deepest;
}

bool
check_message (JsonObject *object, bool first, std::string &problem)
{
  if (first) {
    // Checked separately because check_member accepts an absent member.
    JsonNode *uuid = json_object_get_member (object, "uuid");
    if (!uuid) {
      problem = "the first message has no \"uuid\"";
      return false;
    }
    if (!check_member (object, "uuid", false, false, problem))
      return false;
  }
  if (!check_member (object, "type", false, false, problem))
    return false;
  const std::string type = text_member (object, "type");
  // An absent "type" passes and reads as "", which matches no case below and is accepted.
  if (type == "position")
    return check_member (object, "position", true, false, problem);
  if (type == "skip-test")
    return check_member (object, "details", false, false, problem);
  if (type == "report") {
    for (const char *member : { "issue-id", "level" })
      if (!check_member (object, member, false, false, problem))
        return false;
    for (const char *member : { "summary", "detected-on", "details" })
      if (!check_member (object, member, false, true, problem))
        return false;
  }
  return true;
}

Message
read_message (JsonObject *object, const std::string &text)
{
  Message m;
  m.type = cut (text_member (object, "type"), MAX_KEPT_TEXT);
  // A longer text leaves json empty instead of cutting it.
  if (text.size () <= MAX_KEPT_TEXT)
    m.json = text;
  if (m.type == "report") {
    m.issue_id = cut (text_member (object, "issue-id"), MAX_KEPT_TEXT);
    m.level = cut (text_member (object, "level"), MAX_KEPT_TEXT);
    m.summary = cut (text_member (object, "summary"), MAX_KEPT_TEXT);
    m.detected_on = cut (text_member (object, "detected-on"), MAX_KEPT_TEXT);
    m.details = cut (text_member (object, "details"), MAX_KEPT_DETAILS);
  } else if (m.type == "skip-test") {
    m.details = cut (text_member (object, "details"), MAX_KEPT_DETAILS);
  }
  return m;
}

size_t
kept_size (const Message &m)
{
  // Counts the struct and its texts' lengths, not their allocated capacity; keep_message adds and
  // subtracts exactly this figure.
  return sizeof m + m.type.size () + m.json.size () + m.issue_id.size () + m.level.size ()
      + m.summary.size () + m.detected_on.size () + m.details.size ();
}

std::string
report_line (JsonObject *object, const std::string &text)
{
  if (text.size () <= MAX_REPORT_LINE)
    return text;

  /* The details carry what a report says: they keep most of the line, the
   * other texts a little, other values only when they are small. */
  g_autoptr (JsonObject) copy = json_object_new ();
  // 32 KiB for the details, against MAX_CUT_MEMBER bytes for every other string.
  const size_t details_room = MAX_REPORT_LINE / 2;
  g_autoptr (GList) members = json_object_get_members (object);
  for (GList *l = members; l; l = l->next) {
    auto *name = static_cast<const char *> (l->data);
    // A "truncated" from the sender is left out, so the member added below is the only one.
    if (strcmp (name, "truncated") == 0)
      continue;
    JsonNode *node = json_object_get_member (object, name);
    if (holds (node, G_TYPE_STRING)) {
      const gchar *s = json_node_get_string (node);
      std::string value = cut (s ? s : "", strcmp (name, "details") == 0
          ? details_room : MAX_CUT_MEMBER);
      json_object_set_string_member (copy, name, value.c_str ());
    } else if (JSON_NODE_HOLDS_VALUE (node) || JSON_NODE_HOLDS_NULL (node)) {
      json_object_set_member (copy, name, json_node_copy (node));
    } else if (to_text (node).size () <= MAX_CUT_MEMBER) {
      /* An array or object: kept when its own text is short. */
      json_object_set_member (copy, name, json_node_copy (node));
    }
  }
  g_autoptr (JsonNode) root = json_node_init_object (json_node_alloc (), copy);
  std::string line = to_text (root);
  // The 64 bytes leave room for the "truncated" member added below, so the final line stays within
  // MAX_REPORT_LINE.
  if (line.size () > MAX_REPORT_LINE - 64) {
    /* Too many members to cut one by one: only the kind of message stays. */
    g_autoptr (JsonObject) stub = json_object_new ();
    std::string type = cut (text_member (object, "type"), MAX_CUT_MEMBER);
    json_object_set_string_member (stub, "type", type.c_str ());
    json_node_set_object (root, stub);
    line = to_text (root);
  }
  // Measured before the member is added; min keeps the subtraction from wrapping should the
  // rebuilt line be the longer.
  json_object_set_int_member (json_node_get_object (root), "truncated",
      static_cast<gint64> (text.size () - std::min (text.size (), line.size ())));
  return to_text (root);
}

void
keep_message (std::vector<Message> &messages, size_t &bytes, size_t &dropped, Message m)
{
  bytes += kept_size (m);
  messages.push_back (std::move (m));
  if (messages.size () <= MAX_MESSAGES && bytes <= MAX_KEPT_BYTES)
    return;
  const bool by_count = messages.size () > MAX_MESSAGES;
  size_t n = 0, freed = 0;
  // Trimming never removes the newest message. Over the count, at least a quarter goes: 2001 small
  // messages become 1501. Over the bytes, or after that quarter, the oldest go while more than
  // three quarters of MAX_KEPT_BYTES remain.
  while (n + 1 < messages.size ()
      && ((by_count && n < MAX_MESSAGES / 4) || bytes - freed > MAX_KEPT_BYTES * 3 / 4))
    freed += kept_size (messages[n++]);
  messages.erase (messages.begin (), messages.begin () + n);
  bytes -= freed;
  dropped += n;
}

void
count_unwritten (ReportsBudget &budget, size_t bytes)
{
  budget.unwritten++;
  budget.unwritten_bytes += bytes;
}

void
write_report (FILE *file, ReportsBudget &budget, JsonObject *object, const std::string &text)
{
  if (!file)
    return;
  std::string line = report_line (object, text);
  // The newline counts too. A line that does not fit is counted by the size of its original text,
  // not by the cut line.
  if (budget.written + line.size () + 1 > MAX_REPORTS_FILE) {
    count_unwritten (budget, text.size ());
    return;
  }
  fwrite (line.data (), 1, line.size (), file);
  fputc ('\n', file);
  budget.written += line.size () + 1;
}

void
end_reports (FILE *file, const ReportsBudget &budget)
{
  // Written even when the budget is spent, and only when some message went unwritten.
  if (file && budget.unwritten)
    fprintf (file, "{\"type\":\"dropped\",\"messages\":%zu,\"bytes\":%zu}\n",
        budget.unwritten, budget.unwritten_bytes);
}

} // namespace suite
