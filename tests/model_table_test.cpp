// Look-up and listing of the target model table.
#include "model/model_table.h"

#include <gtest/gtest.h>
