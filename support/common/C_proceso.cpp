#include "C_proceso.h"

C_proceso::~C_proceso() {}
Cproceso_cliente::~Cproceso_cliente() {}
