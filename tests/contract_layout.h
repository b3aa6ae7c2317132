#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct ContractType {
    std::string name;
    size_t size;
    size_t align;
    bool operator==(const ContractType& o) const
    {
        return name == o.name && size == o.size && align == o.align;
    }
};

struct ContractLayout {
    size_t time_t_bytes = 0;
    size_t off_t_bytes = 0;
    std::vector<ContractType> types;
};

// The layout with the build's widths, and with the C library's defaults.
ContractLayout LayoutAsBuilt();
ContractLayout LayoutWithDefaultWidths();
