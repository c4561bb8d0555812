#ifndef TARNWICK_TEST_UTIL_FIXTURE_RECORDS_H
#define TARNWICK_TEST_UTIL_FIXTURE_RECORDS_H

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

/**
 * The records of a fixture file in the test data folder, in file order: one record a line, its fields
 * separated by whitespace. Blank lines and lines that start with "#" are skipped.
 */
inline std::vector<std::vector<std::string>> ReadFixtureRecords(const std::string& name)
{
    std::ifstream file(std::string(TW_TEST_DATA_DIR) + "/" + name);
    EXPECT_TRUE(file.good()) << name;
    std::vector<std::vector<std::string>> records;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::vector<std::string> record;
        std::string field;
        while (fields >> field) record.push_back(field);
        if (!record.empty()) records.push_back(std::move(record));
    }
    return records;
}

#endif // TARNWICK_TEST_UTIL_FIXTURE_RECORDS_H
