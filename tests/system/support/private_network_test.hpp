#pragma once

#include "network_namespace.hpp"
#include "skip.hpp"

#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace greetline::systest {

// Fixture: every test runs in its own fresh network namespace with lo up,
// or cannot run here (cannotRunHere) when namespaces are not permitted.
// Subclasses that add to SetUp return when testStopped() after calling it.
class PrivateNetworkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string reason = enterPrivateNetwork(loopback());
        if (!reason.empty()) {
            return cannotRunHere(reason);
        }
    }

    // Fixtures for a namespace without a usable loopback override this.
    [[nodiscard]] virtual Loopback loopback() const { return Loopback::up; }
};

// The same for value-parameterised tests.
template <class Param>
class PrivateNetworkTestWithParam : public PrivateNetworkTest,
                                    public ::testing::WithParamInterface<Param> {};

// Names each instantiated case by the `name` member of its row.
struct RowName {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& row) const
    {
        return std::string{row.param.name};
    }
};

// Prints a row by its name in failure messages instead of its bytes. Rows
// live in anonymous namespaces, so each test file brings this in with
// `using systest::PrintTo;` for argument-dependent lookup to find it.
template <class Row>
requires requires(const Row& row)
{
    std::string{row.name};
}
// NOLINTNEXTLINE(readability-identifier-naming): the name gtest looks printers up by
void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

}  // namespace greetline::systest
