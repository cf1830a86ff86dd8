#pragma once

#include <filesystem>
#include <optional>

namespace Quill::Platform {

// The product's folder under the user's Documents folder ("velmorune"), where project folders, the documents'
// copies and the workflows' files live; nothing when the Documents folder is unknown. Nothing is created.
std::optional<std::filesystem::path> product_documents_dir();

} // namespace Quill::Platform
