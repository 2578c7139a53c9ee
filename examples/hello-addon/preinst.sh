#!/bin/sh
# preinst step of the hello add-on.
exit 0
