#pragma once

#include "platform/Paths.h"

#include <filesystem>

namespace Quill::Testing {

// Every folder under one temporary folder; the resources are "<dir>/app". The cache folder can be made to fail
// and the resource folder to be absent.
class TtsPaths final : public Platform::PathResolver {
public:
    explicit TtsPaths(std::filesystem::path root)
        : m_root(std::move(root))
    {
    }
    Result<std::filesystem::path> app_data_dir() const override { return m_root / "data"; }
    Result<std::filesystem::path> app_config_dir() const override { return m_root / "config"; }
    Result<std::filesystem::path> app_cache_dir() const override
    {
        if (cache_fails)
            return fail("缓存目录坏了");
        return m_root / "cache";
    }
    Result<std::filesystem::path> app_log_dir() const override { return m_root / "log"; }
    Result<std::filesystem::path> document_dir() const override { return m_root / "documents"; }
    Result<std::filesystem::path> download_dir() const override { return m_root / "downloads"; }
    Result<std::filesystem::path> picture_dir() const override { return m_root / "pictures"; }
    std::optional<std::filesystem::path> app_resource_dir() const override
    {
        if (no_resources)
            return std::nullopt;
        return m_root / "app";
    }

    bool cache_fails { false };
    bool no_resources { false };

private:
    std::filesystem::path m_root;
};

} // namespace Quill::Testing
