/*
 * Starts the application from its feature list and its data setup function.
 */
#include "app/CommandModules.h"
#include "app/Setup.h"
#include "common/System.h"
#include "lib/RunApp.h"

int main()
{
    Quill::keep_freed_memory_for_reuse();
    Quill::run_app({ Quill::application_features(), Quill::setup_active_scope_and_database });
}
