#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <json/reader.h>
#include <json/value.h>

// Parses a JSON text written inline in a test; a text that does not parse
// is a fault of the test itself.
inline Json::Value ParseJson(const std::string& text)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
        throw std::invalid_argument("test JSON does not parse: " + errors + text);
    return root;
}
