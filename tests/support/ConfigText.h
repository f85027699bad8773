#pragma once

#include <string>
#include <string_view>

namespace ravix::test {

// A value written into a server's configuration file inside double quotes. Characters that
// would end the value or be expanded by the server are refused, so a path cannot change
// what the configuration says.
std::string QuotedConfigValue(std::string_view value);

// A value written bare (no quotes): only letters, digits and "-._/@+" pass.
std::string BareConfigValue(std::string_view value);

} // namespace ravix::test
