#!/bin/sh
# clean step of the hello add-on.
rm -f /var/www/hello
