// The gateway and its runtime are built with 64-bit time_t and off_t on
// 32-bit targets; a plug-in built without them must still match the host.
// So no contract type may change its size or alignment with those widths.

#include <ostream>

#include <gtest/gtest.h>

#include "tests/contract_layout.h"

void PrintTo(const ContractType& t, std::ostream* os)
{
    *os << t.name << " (" << t.size << " bytes, aligned " << t.align << ")";
}

TEST(ContractLayout, NoContractTypeDependsOnTheTimeOrFileOffsetWidth)
{
    const ContractLayout built = LayoutAsBuilt();
    const ContractLayout plain = LayoutWithDefaultWidths();
    EXPECT_EQ(built.time_t_bytes, 8u) << "dates after 2038 need a 64-bit time_t";
    EXPECT_EQ(built.off_t_bytes, 8u) << "files over 2 GB need a 64-bit off_t";
    if (sizeof(void*) == 4) {
        // Else the second probe shows nothing a 32-bit plug-in would see.
        EXPECT_EQ(plain.time_t_bytes, 4u);
        EXPECT_EQ(plain.off_t_bytes, 4u);
    }
    ASSERT_EQ(built.types.size(), plain.types.size());
    for (size_t i = 0; i < built.types.size(); ++i)
        EXPECT_EQ(built.types[i], plain.types[i]);
}
