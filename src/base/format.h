// Text forms used by log lines, error texts and script pushes.
#pragma once

#include <string>
#include <string_view>

namespace tavro {

// Appends s as a double-quoted JSON string literal that is also a safe JavaScript literal
// inside a <script> or an evaluated script: `"` and `\` escaped, control characters as
// \b \f \n \r \t or \u00XX, `<` `>` `&` as \u003c \u003e \u0026, U+2028 and U+2029 escaped,
// and each invalid UTF-8 byte as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

// The %q form: AppendQuoted into a fresh string.
std::string Quote(std::string_view s);

// The %g form: shortest round-trip digits, plain for decimal exponents -4..5, otherwise
// d.ddde±XX; NaN, +Inf, -Inf for the non-finite values.
std::string FormatG(double v);

// The %.4f form.
std::string FormatFixed4(double v);

// The shortest round-trip form JSON numbers use: plain unless |v| < 1e-6 or |v| >= 1e21
// (then 1e-7, 1e+21). v must be finite.
std::string FormatJSONNumber(double v);

// Escapes s as a URL query component: unreserved bytes (A-Z a-z 0-9 - _ . ~) stay, a space
// becomes "+", every other byte "%XX" in upper-case hexadecimal.
void AppendQueryEscaped(std::string& out, std::string_view s);
std::string QueryEscape(std::string_view s);

}  // namespace tavro
