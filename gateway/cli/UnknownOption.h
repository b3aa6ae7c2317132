#pragma once

// The message for the first argument no option took, shared by the commands:
// a mistyped option gets the nearest known one ("did you mean").

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "gateway/cli/Suggest.h"

namespace gateway {

inline std::string UnknownArgumentMessage(const CLI::App& app, const std::string& arg)
{
    if (arg.empty() || arg[0] != '-')
        return "unexpected argument '" + arg + "'";
    std::vector<std::string> names;
    for (const CLI::Option* opt : app.get_options())
        for (const auto& l : opt->get_lnames())
            names.push_back("--" + l);
    const std::string name = arg.substr(0, arg.find('='));
    const std::string near = Nearest(name, names);
    return "unknown option " + name + (near.empty() ? "" : "; did you mean " + near + "?");
}

} // namespace gateway
