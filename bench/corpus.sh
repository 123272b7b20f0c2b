# The default corpora of the benchmarks, sourced by them; every file comes from a
# Debian package (scripts/packages.txt lists them all). Sets two arrays:
#   PHOTOS  25 photographs (forensics-samples-files, lomiri-wallpapers-20.04,
#           lomiri-wallpapers-16.04, ukui-wallpapers)
#   GIFS    13 single-frame palette GIFs (libtk8.6, libxslt1-dev, cmake-data, cscope)
photos_fs=/usr/share/forensics-samples/original-files
photos_bg=/usr/share/backgrounds
# shellcheck disable=SC2034 # used by the scripts that source this file
PHOTOS=(
  "$photos_fs"/pic1/IMG-20191006-WA0002.jpg "$photos_fs"/pic1/IMG_1054.JPG "$photos_fs"/pic1/IMG_20200827_231612.jpg
  "$photos_fs"/pic2/IMG_20191224_234846.jpg "$photos_fs"/pic2/IMG_20200124_231153.jpg "$photos_fs"/pic2/IMG_20200608_111614.jpg
  "$photos_bg"/Fossa_by_Jasper_Roks.jpg "$photos_bg"/Bridge_by_Sander_Klootwijk.jpg "$photos_bg"/Dragonfly_by_Bolly.jpg
  "$photos_bg"/Picture_0B_by_freespace.jpg "$photos_bg"/Picture_1A_by_freespace.jpg "$photos_bg"/Wine_by_Jakkub_Mede.jpg
  "$photos_bg"/aitzgorri_by_Aitzol_Berasategi.jpg "$photos_bg"/analogpattern_by_Peter_Nerlich.jpg
  "$photos_bg"/free_by_Peter_Nerlich.jpg "$photos_bg"/friends_by_Aitzol_Berasategi.jpg "$photos_bg"/greentock_by_Peter_Nerlich.jpg
  "$photos_bg"/life_by_Aitzol_Berasategi.jpg "$photos_bg"/picosdeeuropa_by_Aitzol_Berasategi.jpg
  "$photos_bg"/seeding_by_Clements_Engelhardt.jpg "$photos_bg"/sunset_by_Aitzol_Berasategi.jpg
  "$photos_bg"/umang_by_Abhishek_Mudgal.jpg "$photos_bg"/the-mouse.jpg "$photos_bg"/string.jpg "$photos_bg"/Kleiber_by_Lukas_Baubkus.jpg
)
photos_tk=/usr/share/tcltk/tk8.6/images
photos_xslt=/usr/share/doc/libxslt1-dev/html
# shellcheck disable=SC2034 # used by the scripts that source this file
GIFS=(
  "$photos_tk"/logoLarge.gif "$photos_tk"/logoMed.gif "$photos_tk"/logo100.gif "$photos_tk"/pwrdLogo200.gif "$photos_tk"/tai-ku.gif
  "$photos_xslt"/contexts.gif "$photos_xslt"/processing.gif "$photos_xslt"/templates.gif "$photos_xslt"/stylesheet.gif
  "$photos_xslt"/node.gif "$photos_xslt"/Libxslt-Logo-180x168.gif
  /usr/share/doc/cmake-data/CMakeLogo.gif /usr/share/doc/cscope/contrib/webcscope/icons/bomb.gif
)
