#include "nginxtmpl/fragments.h"
