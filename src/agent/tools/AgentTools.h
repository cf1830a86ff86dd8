#pragma once

#include "lib/Feature.h"
#include "platform/Opener.h"
#include "workbench/files/Listing.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Quill {

// The assistant's built-in tools over the workbench, the user's files, the documents, the projects and the search.
// They live beside the turn engine rather than in it: they reach into the workbench, documents, projects and search
// modules, none of which may depend on the assistant, and the engine itself needs none of them.

struct AgentToolOptions {
    // What `open_path` hands items to. Default (null): the desktop's opener.
    std::shared_ptr<Platform::Opener> opener {};
    // Where `device_layout` and the confirmation rule of `file_ops` look for disks. Default: the usual mount roots.
    VolumeRoots volumes {};
    // The current time in Unix milliseconds for `get_context`. Default (empty): the system clock.
    std::function<std::int64_t()> clock {};
};

// get_context, list_dir, device_layout, file_ops (with its confirmation rule), list_plans, list_notes, read_file,
// open_path, create_note and create_plan. A second call replaces the bodies.
void register_workbench_agent_tools(AgentToolOptions options = {});

// create_doc, append_doc, doc_list, doc_read, project_list and search.
void register_document_agent_tools();

// Registers both groups with the default options; the feature has no commands of its own.
Feature agent_tools_feature();

} // namespace Quill
