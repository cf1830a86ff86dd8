// Build tool: compresses every file below a folder with brotli and writes a C++ table of them, sorted by path,
// for EmbeddedAssets. Usage: quill_embed_files <folder> <output.cpp> <function name>
#include <algorithm>
#include <brotli/encode.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <folder> <output.cpp> <function name>\n", argv[0]);
        return 2;
    }
    fs::path root = argv[1];
    std::vector<std::pair<std::string, fs::path>> files;
    for (auto const& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        auto relative = fs::relative(entry.path(), root).generic_string();
        files.emplace_back("/" + relative, entry.path());
    }
    std::sort(files.begin(), files.end());

    std::ostringstream out;
    out << "// Generated at build time from the interface folder; do not edit.\n"
        << "#include \"platform/Assets.h\"\n\nnamespace {\n";
    for (std::size_t index = 0; index < files.size(); ++index) {
        std::ifstream input(files[index].second, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
        std::vector<std::uint8_t> compressed(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
        std::size_t compressed_size = compressed.size();
        if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                reinterpret_cast<std::uint8_t const*>(bytes.data()), &compressed_size, compressed.data())) {
            std::fprintf(stderr, "cannot compress %s\n", files[index].first.c_str());
            return 1;
        }
        out << "unsigned char const file_" << index << "[] = {";
        for (std::size_t byte = 0; byte < compressed_size; ++byte)
            out << (byte % 24 == 0 ? "\n    " : "") << static_cast<unsigned>(compressed[byte]) << ",";
        out << "\n};\nconstexpr std::size_t file_" << index << "_size = " << compressed_size << ";\n"
            << "constexpr std::size_t file_" << index << "_original = " << bytes.size() << ";\n";
    }
    out << "Quill::Platform::EmbeddedEntry const entries[] = {\n";
    for (std::size_t index = 0; index < files.size(); ++index) {
        std::string escaped;
        for (char c : files[index].first) {
            if (c == '"' || c == '\\')
                escaped += '\\';
            escaped += c;
        }
        out << "    { \"" << escaped << "\", file_" << index << ", file_" << index << "_size, file_" << index
            << "_original },\n";
    }
    if (files.empty())
        out << "    { \"\", nullptr, 0, 0 },\n";
    out << "};\n}\n\nnamespace Quill::Platform {\n\nEmbeddedAssets const& " << argv[3] << "()\n{\n"
        << "    static EmbeddedAssets const assets(std::span<EmbeddedEntry const>(entries, " << files.size()
        << "));\n    return assets;\n}\n\n}\n";

    std::string text = out.str();
    std::ifstream existing(argv[2], std::ios::binary);
    std::string previous((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
    if (previous == text)
        return 0;
    std::ofstream output(argv[2], std::ios::binary | std::ios::trunc);
    output << text;
    return output ? 0 : 1;
}
