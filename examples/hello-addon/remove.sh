#!/bin/sh
# remove step of the hello add-on.
rm -rf "$1"
