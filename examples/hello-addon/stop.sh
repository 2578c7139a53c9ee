#!/bin/sh
# stop step of the hello add-on.
echo "hello add-on stopped"
