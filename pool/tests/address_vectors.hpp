// The address vectors that the page's checks and the service's checks both read
// (pool/tests/address_vectors.json): one input per row with each side's expected result.
// Needs ZLV_ADDRESS_VECTORS, the file's path, from the build.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace zlv::pool::testing {

struct VectorResult {
    bool ok = false;
    std::string detail;  // "value", else "error" (or the page's "code"); empty when absent
};

struct VectorRow {
    std::string label;  // the row's name, else its input
    std::string input;
    VectorResult page;
    VectorResult other;  // the service side's column
};

inline VectorResult vector_result(const json::Value* v) {
    if (v == nullptr) throw std::runtime_error("address vectors: a row lacks a result");
    if (const bool* b = v->as_bool()) return {*b, {}};
    VectorResult r;
    if (const bool* ok = v->find("ok") ? v->find("ok")->as_bool() : nullptr) r.ok = *ok;
    for (std::string_view key : {"value", "error", "code"}) {
        if (const json::Value* d = v->find(key); d && d->as_string()) {
            r.detail = *d->as_string();
            break;
        }
    }
    return r;
}

// The rows of one table ("wallet", "pool", "rig", "seed") with the named service column.
inline std::vector<VectorRow> address_vectors(std::string_view table, std::string_view column) {
    std::ifstream in(ZLV_ADDRESS_VECTORS, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = json::parse(text.str());
    if (!in || !doc) throw std::runtime_error("address vectors: cannot read " ZLV_ADDRESS_VECTORS);
    const json::Value* rows = doc->find(table);
    if (rows == nullptr || rows->as_array() == nullptr)
        throw std::runtime_error("address vectors: no table " + std::string(table));
    std::vector<VectorRow> out;
    for (const json::Value& row : *rows->as_array()) {
        VectorRow r;
        r.input = *row.find("input")->as_string();
        const json::Value* name = row.find("name");
        r.label = name && name->as_string() ? *name->as_string() : r.input;
        r.page = vector_result(row.find("page"));
        r.other = vector_result(row.find(column));
        out.push_back(std::move(r));
    }
    if (out.empty()) throw std::runtime_error("address vectors: empty table " + std::string(table));
    return out;
}

}  // namespace zlv::pool::testing
