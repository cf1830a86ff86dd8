#pragma once

#include "lib/Feature.h"

namespace Quill {

// The features of the application, in the order start-up, setup and exit go through them; the one list of what the
// application is made of.
FeatureList application_features();

}
