// Keeps the stand-ins' common library non-empty.
