#!/bin/sh
# install step of the hello add-on.
# $1 is the folder the add-on is installed into.
install_dir="$1"
mkdir -p "$install_dir/www" && cp -R www/. "$install_dir/www/"
