/* The arithmetic expression evaluator. */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "ranvik-utils.h"

#include <cmath>
#include <map>
#include <string>

namespace {

// Holds the value, a copy of the error text and a failure flag, so the caller can free the
// parser's error string at once and compare plain std::string values in the assertions.
struct Evaluation {
  double value;
  std::string error;
  bool failed;
};

// Lookup callback for the parser. `user_data` must point to a `std::map<std::string, double>`.
// Returning FALSE for a name the map lacks is what produces the "Could not look up value for
// variable ..." error checked in Variables.
gboolean
lookup (const gchar *name, gdouble *value, gpointer user_data)
{
  auto *vars = static_cast<std::map<std::string, double> *> (user_data);
  auto it = vars->find (name);
  if (it == vars->end ())
    return FALSE;
  *value = it->second;
  return TRUE;
}

// With no map, no callback is passed, so any variable name in `expr` fails. The error is copied
// into the result before `g_free`, and an empty string means no error.
Evaluation
evaluate (const std::string &expr, std::map<std::string, double> *vars = nullptr)
{
  gchar *error = nullptr;
  double value = ranvik_utils_parse_expression (expr.c_str (),
      vars ? lookup : nullptr, vars, &error);
  // Failure is taken from the error pointer, not from the value. A failed parse returns -1.0, but
  // so does a valid expression like "0-1".
  Evaluation res { value, error ? error : "", error != nullptr };
  g_free (error);
  return res;
}

// The cases fix precedence and associativity. Unary minus binds looser than ^, so "-2^2" is -(4) =
// -4. ^ is right-associative, so "2^3^2" = 2^9 = 512, while "10-4-3" = (10-4)-3 = 3. Comparisons
// and && / || work here only inside parentheses. == and != treat 1 and 1.00000000001 as equal.
// Spaces are skipped even inside a number ("1 000" is 1000), and a trailing comma in a call is
// accepted.
TEST (Expression, Values)
{
  const struct {
    const char *expr;
    double value;
  } cases[] = {
    { "1+2*3", 7 },
    { "-2^2", -4 },
    { "2^-1", 0.5 },
    { "2^3^2", 512 },
    { "7/2", 3.5 },
    { "10-4-3", 3 },
    { "2*-3", -6 },
    { "--1", 1 },
    { "+(2)", 2 },
    { "(1<2)", 1 },
    { "(2<=2)", 1 },
    { "(3>=4)", 0 },
    { "(2>1)", 1 },
    { "((1<2)&&(3>4))", 0 },
    { "((1<2)||(3>4))", 1 },
    { "(0||0)", 0 },
    { "(1==1.00000000001)", 1 },
    { "(1!=1.00000000001)", 0 },
    { "(1!=2)", 1 },
    { "(1+1==2)", 1 },
    { "min(3, 1)", 1 },
    { "min(1,3)", 1 },
    { "max(1,2,)", 2 },
    { "max(5,2)", 5 },
    { "min(max(1,2),3)*2", 4 },
    { "1.5e3", 1500 },
    { "2E-2", 0.02 },
    { "1 000", 1000 },
    { " min (1 , 2) ", 1 },
    { "0.5", 0.5 },
    { "3.", 3 },
    { ".5", 0.5 },
    { "(((((1)))))", 1 },
  };
  for (const auto &c : cases) {
    Evaluation e = evaluate (c.expr);
    EXPECT_FALSE (e.failed) << c.expr << ": " << e.error;
    EXPECT_DOUBLE_EQ (e.value, c.value) << c.expr;
  }
}

// Division by zero is not reported as an error; it yields infinity.
TEST (Expression, DivisionByZeroIsNoError)
{
  Evaluation e = evaluate ("1/0");
  EXPECT_FALSE (e.failed);
  EXPECT_TRUE (std::isinf (e.value));
}

TEST (Expression, Variables)
{
  // Variable names may begin with '$' and contain digits and underscores, as "$x_1" shows.
  std::map<std::string, double> vars { { "duration", 10 }, { "position", 2.5 }, { "$x_1", 3 } };
  EXPECT_DOUBLE_EQ (evaluate ("duration-1", &vars).value, 9);
  EXPECT_DOUBLE_EQ (evaluate ("min(3, position)", &vars).value, 2.5);
  EXPECT_DOUBLE_EQ (evaluate ("$x_1*2", &vars).value, 6);

  Evaluation e = evaluate ("duration-1");
  EXPECT_TRUE (e.failed);
  EXPECT_EQ (e.error, "Could not look up value for variable duration!");
  EXPECT_DOUBLE_EQ (e.value, -1.0);

  e = evaluate ("unknown+1", &vars);
  EXPECT_EQ (e.error, "Could not look up value for variable unknown!");
}

// Every failure here returns -1.0 together with a fixed message. Tab is not skipped as whitespace:
// "\t1" fails at the start and "1\t+2" stops after 1. min with three arguments misses its ')', and
// min with one fails on reading a number.
TEST (Expression, Errors)
{
  const struct {
    const char *expr;
    const char *error;
  } cases[] = {
    { "1<2", "Failed to reach end of input expression, likely malformed input" },
    { "(1<2)&&(3>4)", "Failed to reach end of input expression, likely malformed input" },
    { "1 2)", "Failed to reach end of input expression, likely malformed input" },
    { "(1<2<3)", "Expected ')'!" },
    { "(1", "Expected ')'!" },
    { "(1=2)", "Expected a '=' for boolean '==' operator!" },
    { "(1&2)", "Expected '&' to follow '&' in logical and operation!" },
    { "(1|2)", "Expected '|' to follow '|' in logical or operation!" },
    { "(1|", "Expected '|' to follow '|' in logical or operation!" },
    { "!1", "Expected '+' or '-' for unary expression, got '!'" },
    { "(1!2)", "Expected ')'!" },
    { "min(1,2,3)", "Expected ')' in built-in call!" },
    { "min(1,2", "Expected ')' in built-in call!" },
    { "abs(1)", "Tried to call unknown built-in function: abs" },
    { "min(1)", "Failed to read real number" },
    { ".", "Failed to read real number" },
    { "", "Failed to read real number" },
    { "1+", "Failed to read real number" },
    { "1\t+2", "Failed to reach end of input expression, likely malformed input" },
    { "\t1", "Failed to read real number" },
    { "1+,", "Failed to read real number" },
  };
  for (const auto &c : cases) {
    Evaluation e = evaluate (c.expr);
    EXPECT_TRUE (e.failed) << c.expr << " gave " << e.value;
    EXPECT_EQ (e.error, c.error) << c.expr;
    EXPECT_DOUBLE_EQ (e.value, -1.0) << c.expr;
  }
}

TEST (Expression, ErrorIsOptional)
{
  // The error out-parameter may be NULL. Failure is then visible only as the -1.0 result.
  EXPECT_DOUBLE_EQ (ranvik_utils_parse_expression ("1+", nullptr, nullptr, nullptr), -1.0);
  EXPECT_DOUBLE_EQ (ranvik_utils_parse_expression ("6/2", nullptr, nullptr, nullptr), 3.0);
}

/* Names and numbers are limited to 255 characters and nesting is bounded:
 * long or deep input is an error, never an overrun or a stack overflow. */
TEST (Expression, OversizedInput)
{
  // Exactly 255 characters are accepted for a name; 256 give the length error. Numbers follow the
  // same limit below.
  std::string name (255, 'a');
  std::map<std::string, double> vars { { name, 4 } };
  EXPECT_DOUBLE_EQ (evaluate (name, &vars).value, 4);
  Evaluation e = evaluate (name + "a", &vars);
  EXPECT_TRUE (e.failed);
  EXPECT_EQ (e.error, "Name longer than 255 characters");

  std::string number (255, '1');
  EXPECT_FALSE (evaluate (number).failed);
  e = evaluate (number + "1");
  EXPECT_EQ (e.error, "Number longer than 255 characters");

  // 100 levels of parentheses still evaluate. The same depth limit stops 100000 parentheses, a
  // chain of 100000 right-associative ^, and 100000 unclosed min calls, where the depth error is
  // reported rather than the missing ')'.
  std::string nested = std::string (100, '(') + "1" + std::string (100, ')');
  EXPECT_DOUBLE_EQ (evaluate (nested).value, 1);
  std::string deep = std::string (100000, '(') + "1" + std::string (100000, ')');
  EXPECT_EQ (evaluate (deep).error, "Expression nested too deeply");
  std::string tower = "1";
  for (int i = 0; i < 100000; i++)
    tower += "^1";
  EXPECT_EQ (evaluate (tower).error, "Expression nested too deeply");
  std::string calls;
  for (int i = 0; i < 100000; i++)
    calls += "min(1,";
  EXPECT_EQ (evaluate (calls).error, "Expression nested too deeply");
}

} // namespace
