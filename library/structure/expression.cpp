/* ranvik: the expr() evaluator. */
/* ranvik: value helpers (clock times, enums, flags, properties) and the
 * helpers shared by the structure-file modules. */
#include "ranvik-utils.h"
#include "ranvik-utils-private.h"
#include "structure-private.h"

#include "ranvik.h"
#include "ranvik-ptr-private.h"
#include "ranvik-report.h"
#include "ranvik-reporter.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#ifndef RANVIK_DATADIR
#define RANVIK_DATADIR "/usr/local/share"
#endif

using ranvik::GRef;

#define GST_CAT_DEFAULT ranvik_utils_debug

using namespace ranvik::structure;

/* ------------------------------------------------------------------------ */
/* Expressions                                                              */
/* ------------------------------------------------------------------------ */

namespace {

// Thrown by fail() from any depth of the descent and caught only in ranvik_utils_parse_expression,
// which turns its message into the error text and a -1.0 result.
struct ExpressionError {
  std::string message;
};

/* Recursive descent over the blank-free text; evaluates as it reads. */
class MathParser {
public:
  // len_ counts the terminating zero byte of str_, so peek() may return '\0' at the end of the
  // text; no rule matches '\0', so every loop stops there.
  MathParser (std::string str, RanvikParseVariableFunc variable_func, gpointer user_data)
    : str_ (std::move (str)), len_ (static_cast<gssize> (str_.size ()) + 1),
      variable_func_ (variable_func), user_data_ (user_data)
  {
  }

  double evaluate ()
  {
    double value = expr ();
    // expr knows only + - * / ^, names and calls, so comparisons and logical operators are
    // accepted only inside parentheses: "(1<2)" gives 1.0, while "1<2" stops at '<' with pos_ at 1
    // and fails here.
    if (pos_ < len_ - 1)
      fail ("Failed to reach end of input expression, likely malformed input");
    return value;
  }

private:
  /* Token buffers of the format hold 255 characters. */
  static constexpr size_t kMaxToken = 255;
  /* Every level costs a few stack frames; bound it so that a long run of
   * "(" or "^" cannot exhaust the stack. */
  static constexpr int kMaxDepth = 200;

  // Counts one level per "(", call or exponent. A constructor that fails throws before the
  // destructor is armed, which leaves depth_ raised, but the parse ends with that throw anyway.
  class Nesting {
  public:
    explicit Nesting (MathParser &p) : p_ (p)
    {
      if (++p_.depth_ > kMaxDepth)
        p_.fail ("Expression nested too deeply");
    }
    ~Nesting () { p_.depth_--; }
  private:
    MathParser &p_;
  };

  [[noreturn]] void fail (std::string message) { throw ExpressionError { std::move (message) }; }

  // Reading the zero byte at len_ - 1 is allowed; only reading past it fails.
  char peek ()
  {
    if (pos_ >= len_)
      fail ("Tried to read past end of string!");
    return str_.c_str ()[pos_];
  }

  char next ()
  {
    char c = peek ();
    pos_++;
    return c;
  }

  // A value counts as true when it is at least 1e-10 from zero, so 1e-11 is false.
  static bool truth (double v) { return std::fabs (v) >= 1e-10; }

  // A leading sign applies to the whole first term: "-2^2" gives -(2^2) = -4.
  double expr ()
  {
    double value;
    char c = peek ();
    if (c == '+' || c == '-') {
      next ();
      value = term ();
      if (c == '-')
        value = -value;
    } else {
      value = term ();
    }
    for (;;) {
      c = peek ();
      if (c == '+') {
        next ();
        value += term ();
      } else if (c == '-') {
        next ();
        value -= term ();
      } else {
        return value;
      }
    }
  }

  double term ()
  {
    double value = power ();
    for (;;) {
      char c = peek ();
      if (c == '*') {
        next ();
        value *= power ();
      } else if (c == '/') {
        next ();
        value /= power ();
      } else {
        return value;
      }
    }
  }

  // Recursing on the right makes ^ right-associative, so "2^3^2" is 2^9 = 512. A '-' right after
  // '^' negates the exponent, so "2^-1" gives 0.5.
  double power ()
  {
    double value = unary ();
    while (peek () == '^') {
      next ();
      bool negate = false;
      if (peek () == '-') {
        next ();
        negate = true;
      }
      Nesting nesting (*this);
      double exponent = power ();
      if (negate)
        exponent = -exponent;
      value = std::pow (value, exponent);
    }
    return value;
  }

  // A '-' reached here is one that follows an operator. For example, "3--2" gives 3 - (-2) = 5.
  double unary ()
  {
    char c = peek ();
    if (c == '!')
      fail ("Expected '+' or '-' for unary expression, got '!'");
    if (c == '-') {
      next ();
      return -parenthesis ();
    }
    if (c == '+')
      next ();
    return parenthesis ();
  }

  // This is the only path into logical_or, so the comparison levels below it are parsed only
  // between parentheses.
  double parenthesis ()
  {
    if (peek () != '(')
      return builtin ();
    next ();
    Nesting nesting (*this);
    double value = logical_or ();
    if (peek () != ')')
      fail ("Expected ')'!");
    next ();
    return value;
  }

  double logical_or ()
  {
    // Both sides are always evaluated, with no short-circuit. An unknown name on the right
    // therefore fails even when the left side already decides the result.
    double value = logical_and ();
    while (peek () == '|') {
      next ();
      if (peek () != '|')
        fail ("Expected '|' to follow '|' in logical or operation!");
      next ();
      double rhs = logical_and ();
      value = (truth (value) || truth (rhs)) ? 1.0 : 0.0;
    }
    return value;
  }

  double logical_and ()
  {
    double value = equality ();
    while (peek () == '&') {
      next ();
      if (peek () != '&')
        fail ("Expected '&' to follow '&' in logical and operation!");
      next ();
      double rhs = equality ();
      value = (truth (value) && truth (rhs)) ? 1.0 : 0.0;
    }
    return value;
  }

  double equality ()
  {
    // Only one == or != is taken. In "(1==1==1)" the second '=' reaches parenthesis, which fails
    // with "Expected ')'!".
    double value = comparison ();
    char c = peek ();
    if (c == '=') {
      next ();
      if (peek () != '=')
        fail ("Expected a '=' for boolean '==' operator!");
      next ();
      double rhs = comparison ();
      // The comparison uses a tolerance, so "(0.1+0.2==0.3)" gives 1.0 although the two doubles
      // differ in the last bits.
      return std::fabs (value - rhs) < 1e-10 ? 1.0 : 0.0;
    }
    // c is '!' here, so pos_ is before the terminator, and pos_ + 1 is at most the terminator's
    // index.
    if (c == '!' && str_.c_str ()[pos_ + 1] == '=') {
      next ();
      next ();
      double rhs = comparison ();
      return std::fabs (value - rhs) > 1e-10 ? 1.0 : 0.0;
    }
    return value;
  }

  double comparison ()
  {
    // There is no chaining: in "(1<2<3)" the second '<' is left for parenthesis, which fails.
    double value = expr ();
    char c = peek ();
    if (c != '<' && c != '>')
      return value;
    next ();
    bool or_equal = false;
    if (peek () == '=') {
      next ();
      or_equal = true;
    }
    double rhs = expr ();
    bool res;
    if (c == '<')
      res = or_equal ? value <= rhs : value < rhs;
    else
      res = or_equal ? value >= rhs : value > rhs;
    return res ? 1.0 : 0.0;
  }

  static bool is_name_start (char c) { return g_ascii_isalpha (c) || c == '_' || c == '$'; }
  static bool is_name_char (char c) { return g_ascii_isalnum (c) || c == '_' || c == '$'; }

  double builtin ()
  {
    if (!is_name_start (peek ()))
      return number ();

    std::string name;
    while (is_name_char (peek ())) {
      if (name.size () >= kMaxToken)
        fail ("Name longer than 255 characters");
      name += next ();
    }

    // Only min and max with exactly two arguments are known, and a comma after each is optional.
    // "max(1,2,)" gives 2. On a tie, max returns b and min returns a.
    if (peek () == '(') {
      next ();
      Nesting nesting (*this);
      bool is_min = name == "min";
      if (!is_min && name != "max")
        fail (printf_string ("Tried to call unknown built-in function: %s", name.c_str ()));
      double a = expr ();
      if (peek () == ',')
        next ();
      double b = expr ();
      if (peek () == ',')
        next ();
      if (peek () != ')')
        fail ("Expected ')' in built-in call!");
      next ();
      if (is_min)
        return b < a ? b : a;
      return a <= b ? b : a;
    }

    double value = 0;
    // A missing callback and a callback that returns FALSE both end the parse.
    if (!variable_func_ || !variable_func_ (name.c_str (), &value, user_data_))
      fail (printf_string ("Could not look up value for variable %s!", name.c_str ()));
    return value;
  }

  double number ()
  {
    std::string text;
    auto take = [&] {
      if (text.size () >= kMaxToken)
        fail ("Number longer than 255 characters");
      text += next ();
    };
    auto take_digits = [&] {
      while (g_ascii_isdigit (peek ()))
        take ();
    };

    // A sign is read here only after expr and unary have each taken one. In "---3" this reads
    // "-3", unary negates it to 3, and expr negates that to -3.
    if (peek () == '+' || peek () == '-')
      take ();
    take_digits ();
    if (peek () == '.') {
      take ();
      take_digits ();
    }
    if (peek () == 'e' || peek () == 'E') {
      take ();
      if (peek () == '+' || peek () == '-')
        take ();
      take_digits ();
    }

    /* g_ascii_strtod: the decimal separator is "." whatever the locale. */
    gchar *endp = nullptr;
    double value = text.empty () ? 0 : g_ascii_strtod (text.c_str (), &endp);
    // Empty text, as when an operand is missing, and a lone "." both fail. Both give
    // g_ascii_strtod nothing to convert.
    if (text.empty () || endp == text.c_str ())
      fail ("Failed to read real number");
    return value;
  }

  std::string str_;
  gssize len_;
  gssize pos_ = 0;
  int depth_ = 0;
  RanvikParseVariableFunc variable_func_;
  gpointer user_data_;
};

} // namespace

/**
 * ranvik_utils_parse_expression:
 * @expr: the expression text
 * @variable_func: (nullable) (scope call): looks up the names it uses
 * @user_data: data for @variable_func
 * @error: (out) (optional) (transfer full): the error message, %NULL on
 * success
 *
 * Evaluates an arithmetic expression. Blanks are ignored.
 *
 * Returns: the value, or -1.0 when the expression is malformed (test @error,
 * -1.0 is also an ordinary result).
 */
gdouble
ranvik_utils_parse_expression (const gchar *expr,
    RanvikParseVariableFunc variable_func, gpointer user_data, gchar **error)
{
  // The error is cleared first, so a NULL error after the call means success.
  if (error)
    *error = nullptr;
  // For a NULL expression the error text is set before g_return_val_if_fail logs a critical and
  // returns -1.0.
  if (!expr) {
    if (error)
      *error = g_strdup ("Failed to read real number");
    g_return_val_if_fail (expr != nullptr, -1.0);
  }

  std::string text;
  // Only spaces are dropped. A tab reaches the parser as an ordinary character and fails there.
  for (const gchar *c = expr; *c; c++)
    if (*c != ' ')
      text += *c;

  try {
    // The parser lives only for this call, so its position and depth start at zero each time.
    return MathParser (std::move (text), variable_func, user_data).evaluate ();
  } catch (const ExpressionError &e) {
    if (error)
      *error = g_strdup (e.message.c_str ());
    return -1.0;
  }
}

