#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quenderly::context_gen {

struct ContentOptions {
    std::filesystem::path web;    // the content directory
    std::filesystem::path cpp;    // the generated index
    std::filesystem::path blob;   // every Brotli stream, one after another
    std::filesystem::path cache;  // compressed streams of earlier runs, by content hash
    std::string function;         // name of the generated ContentTable accessor
    int quality { 11 };
};

// Turns every file below options.web into one entry of a content table.
void generate_content(ContentOptions const& options);

// The hashes of the inline scripts (<script> elements without "src") of an HTML page.
std::vector<std::string> inline_script_hashes(std::string_view html);

} // namespace quenderly::context_gen
