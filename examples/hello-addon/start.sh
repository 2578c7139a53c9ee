#!/bin/sh
# start step of the hello add-on.
echo "hello add-on started"
